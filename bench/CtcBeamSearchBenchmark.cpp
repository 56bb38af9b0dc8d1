// Prefix beam search over CTC log-probabilities in frames per second, with and without an ARPA
// bigram model, against greedy decoding of the same frames (what a caller would run instead).
// The frames are log-softmax rows of 1024 ids (blank 1023) from a fixed seed, blank-heavy as real
// CTC output is, and the model knows the words they spell. "peak MB" is the process's peak resident
// memory so far (benchmarks run in the order listed): the frames alone take 4 KB each, and the
// search adds only its kept hypotheses.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/HostFacts.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

namespace {

using tessaro::ARPALanguageModel;
using tessaro::CtcVocabulary;

constexpr int vocabularySize = 1024;
constexpr int blankId = vocabularySize - 1;

const CtcVocabulary& benchVocabulary() {
    static const CtcVocabulary vocabulary = [] {
        CtcVocabulary pieces;
        // Every fourth piece begins a word, so words complete often and the model is consulted.
        for (int id = 0; id < blankId; ++id) {
            std::string piece(id % 4 == 0 ? "\xE2\x96\x81w" : "p");
            piece += std::to_string(id);
            pieces[id] = std::move(piece);
        }
        return pieces;
    }();
    return vocabulary;
}

std::vector<std::vector<float>> benchFrames(size_t frameCount) {
    std::mt19937 generator(20240601);
    std::normal_distribution<float> logits(0.0f, 1.0f);
    std::bernoulli_distribution speech(0.35);
    std::uniform_int_distribution<int> token(0, blankId - 1);
    std::vector<std::vector<float>> frames(frameCount, std::vector<float>(vocabularySize));
    for (auto& row : frames) {
        for (float& value : row) value = logits(generator);
        // Peaky as trained CTC models are: the frame's token leads the runner-up by several nats.
        row[static_cast<size_t>(speech(generator) ? token(generator) : blankId)] += 10.0f;
        const float peak = *std::max_element(row.begin(), row.end());
        double sum = 0;
        for (const float value : row) sum += std::exp(static_cast<double>(value - peak));
        const auto logSum = static_cast<float>(std::log(sum)) + peak;
        for (float& value : row) value -= logSum;
    }
    return frames;
}

// A model that knows the words the frames' best path spells (with bigrams between neighbours), as
// a model trained on such speech would, besides every single-piece word.
ARPALanguageModel benchLanguageModel(const std::vector<std::vector<float>>& frames) {
    ARPALanguageModel model;
    for (int id = 0; id < blankId; id += 4) model.unigrams[benchVocabulary().at(id).substr(3)] = {-6.0f, -0.5f};
    std::string text = tessaro::ctcGreedyDecode(frames, benchVocabulary(), blankId);
    std::string previous;
    size_t start = 0;
    while (start < text.size()) {
        const size_t space = std::min(text.find(' ', start), text.size());
        const std::string word = text.substr(start, space - start);
        model.unigrams[word] = {-4.0f - static_cast<float>(word.size() % 5), -0.7f};
        if (!previous.empty()) model.bigrams[previous][word] = {-1.5f, 0.0f};
        previous = word;
        start = space + 1;
    }
    return model;
}

void reportThroughput(benchmark::State& state, size_t frameCount) {
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(frameCount), benchmark::Counter::kIsRate);
    state.counters["peak MB"] =
        static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0)) / (1024.0 * 1024.0);
}

void BM_CtcBeamSearch(benchmark::State& state, bool withLanguageModel) {
    const auto frameCount = static_cast<size_t>(state.range(0));
    const auto frames = benchFrames(frameCount);
    const ARPALanguageModel model = benchLanguageModel(frames);
    const ARPALanguageModel* lm = withLanguageModel ? &model : nullptr;
    for (auto _ : state) {
        auto text = tessaro::ctcBeamSearch(frames, benchVocabulary(), lm, 8, 0.5f, 1.0f, blankId, 8);
        benchmark::DoNotOptimize(text.data());
    }
    reportThroughput(state, frameCount);
}

void BM_CtcGreedyDecode(benchmark::State& state) {
    const auto frameCount = static_cast<size_t>(state.range(0));
    const auto frames = benchFrames(frameCount);
    for (auto _ : state) {
        auto text = tessaro::ctcGreedyDecode(frames, benchVocabulary(), blankId);
        benchmark::DoNotOptimize(text.data());
    }
    reportThroughput(state, frameCount);
}

BENCHMARK_CAPTURE(BM_CtcBeamSearch, withoutLanguageModel, false)->Arg(3000)->Arg(12000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CtcBeamSearch, withLanguageModel, true)->Arg(3000)->Arg(12000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CtcGreedyDecode)
    ->Name("BM_CtcBeamSearch/withoutLanguageModel/vs:greedyDecode")
    ->Arg(3000)
    ->Arg(12000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
