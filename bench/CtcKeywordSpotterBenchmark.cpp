// Keyword spotting of a 100-term vocabulary over one minute of CTC log-probabilities (750 frames
// of 0.08 s, 1025 classes, blank 1024) in terms per second, against a plain two-row dynamic
// programming loop that computes only each term's best score (what a caller would write when no
// frames are needed). The rows are log-softmax rows from a fixed seed, blank-heavy with the
// scripted terms' tokens leading their frames. "peak MB" is the process's peak resident memory
// so far: the spotter fills three full frames × tokens tables per term.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/system/HostFacts.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"

namespace {

using tessaro::CtcLogProbMatrix;

constexpr int spotClasses = 1025;
constexpr int spotBlank = spotClasses - 1;
constexpr int spotFrames = 750;
constexpr int spotTerms = 100;

struct SpotBenchInput {
    CtcLogProbMatrix logProbs;
    tessaro::CustomVocabularyContext vocabulary;
};

const SpotBenchInput& spotBenchInput() {
    static const SpotBenchInput input = [] {
        std::mt19937 generator(20241214);
        std::normal_distribution<float> logits(0.0f, 1.0f);
        std::uniform_int_distribution<int> token(0, spotBlank - 1);
        std::uniform_int_distribution<int> length(2, 6);
        SpotBenchInput made;
        for (int t = 0; t < spotTerms; ++t) {
            std::vector<int> ids(static_cast<size_t>(length(generator)));
            for (int& id : ids) id = token(generator);
            made.vocabulary.terms.emplace_back("term" + std::to_string(t), 10.0f, std::nullopt, std::nullopt, ids);
        }
        made.logProbs.assign(spotFrames, std::vector<float>(spotClasses));
        std::uniform_int_distribution<int> termPick(0, spotTerms - 1);
        for (int f = 0; f < spotFrames; ++f) {
            auto& row = made.logProbs[static_cast<size_t>(f)];
            for (float& value : row) value = logits(generator);
            row[spotBlank] += 6.0f;
            if (f % 5 == 0) row[static_cast<size_t>(token(generator))] += 9.0f;
        }
        made.logProbs = tessaro::CtcKeywordSpotter::applyLogSoftmax(made.logProbs, spotBlank, 1.0f, 0.0f);
        return made;
    }();
    return input;
}

// Best score of placing the tokens on increasing frames, one row of the table kept at a time.
float plainBestScore(const CtcLogProbMatrix& logProbs, const std::vector<int>& tokens) {
    const float lowest = std::numeric_limits<float>::lowest();
    std::vector<float> previous(tokens.size() + 1, lowest);
    std::vector<float> current(previous.size(), lowest);
    previous[0] = current[0] = 0;
    for (const auto& row : logProbs) {
        for (size_t j = 0; j < tokens.size(); ++j) {
            const float placed = previous[j] + row[static_cast<size_t>(tokens[j])];
            current[j + 1] = std::max(previous[j + 1], placed);
        }
        std::swap(previous, current);
    }
    return previous.back() / static_cast<float>(tokens.size());
}

void reportSpotRate(benchmark::State& state) {
    state.counters["terms/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * spotTerms, benchmark::Counter::kIsRate);
    state.counters["peak MB"] =
        static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0)) / (1024.0 * 1024.0);
}

void BM_CtcKeywordSpotter(benchmark::State& state) {
    const SpotBenchInput& input = spotBenchInput();
    tessaro::testing::TemporaryHome home;
    const auto folder = tessaro::testing::vocabulary::writeCtcSpotModelFolder(home.root() / "models");
    const tessaro::CtcKeywordSpotter spotter(tessaro::testing::vocabulary::openCtcSpotModels(folder), spotBlank);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spotter.spotKeywordsFromLogProbs(input.logProbs, 0.08, input.vocabulary, std::nullopt));
    }
    reportSpotRate(state);
}

void BM_PlainBestScoreLoop(benchmark::State& state) {
    const SpotBenchInput& input = spotBenchInput();
    for (auto _ : state) {
        for (const auto& term : input.vocabulary.terms) {
            benchmark::DoNotOptimize(plainBestScore(input.logProbs, *term.ctcTokenIds()));
        }
    }
    reportSpotRate(state);
}

}  // namespace

BENCHMARK(BM_CtcKeywordSpotter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBestScoreLoop)->Name("BM_CtcKeywordSpotter/vs:plainBestScoreLoop")->Unit(benchmark::kMillisecond);
