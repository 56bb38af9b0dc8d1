// Segmentation of one hour of audio with the synthetic voice activity model, in chunks of 4096
// samples per second, against a plain loop of the same model's predictions that a caller would
// write without the manager (fresh input arrays per chunk, state and context carried by hand).
// The model is trivial, so the figures are the cost around it. "peak resident MB" is the
// process's peak after the run: the hour of samples alone is 230 MB, and the manager keeps one
// result (with its state) per chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/SystemInfo.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vad/VadBundle.h"

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using tessaro::VadManager;

constexpr double audioSeconds = 3600.0;

// Speech and pauses of a few seconds: 12 chunks of speech, then 6 of silence, over and over.
const std::vector<float>& oneHourOfAudio() {
    static const std::vector<float> samples = [] {
        const auto sampleCount = static_cast<size_t>(audioSeconds * VadManager::sampleRate);
        const size_t chunks = (sampleCount + VadManager::chunkSize - 1) / VadManager::chunkSize;
        std::vector<float> probabilities(chunks);
        for (size_t i = 0; i < chunks; ++i) probabilities[i] = i % 18 < 12 ? 0.9f : 0.1f;
        auto audio = tessaro::testing::vad::probabilityAudio(probabilities);
        audio.resize(sampleCount);  // shrinks the last chunk: no second copy of the hour
        return audio;
    }();
    return samples;
}

double chunkCount() {
    return static_cast<double>((oneHourOfAudio().size() + VadManager::chunkSize - 1) / VadManager::chunkSize);
}

void reportPeakResident(benchmark::State& state) {
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak resident MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

void plainPredictionLoop(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto model = tessaro::testing::vad::loadVadModel(home.root() / "bundle", {.record = false});
    const auto& samples = oneHourOfAudio();
    for (auto _ : state) {
        std::vector<float> hidden(128, 0.0f);
        std::vector<float> cell(128, 0.0f);
        std::vector<float> context(64, 0.0f);
        size_t voiced = 0;
        for (size_t start = 0; start < samples.size(); start += VadManager::chunkSize) {
            const size_t count = std::min<size_t>(VadManager::chunkSize, samples.size() - start);
            MultiArray audio({1, 4160}, MultiArrayDataType::float32);
            MultiArray hiddenIn({1, 128}, MultiArrayDataType::float32);
            MultiArray cellIn({1, 128}, MultiArrayDataType::float32);
            float* audioValues = audio.data<float>();
            std::copy(context.begin(), context.end(), audioValues);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, audioValues + 64);
            std::fill(audioValues + 64 + count, audioValues + 4160, count ? samples[start + count - 1] : 0.0f);
            std::copy(hidden.begin(), hidden.end(), hiddenIn.data<float>());
            std::copy(cell.begin(), cell.end(), cellIn.data<float>());
            const auto outputs = model.prediction(platform::ml::DictionaryFeatureProvider{
                {"audio_input", audio}, {"hidden_state", hiddenIn}, {"cell_state", cellIn}});
            const auto probability = outputs.featureValue("vad_output")->multiArrayValue()->value(0);
            const float* newHidden = outputs.featureValue("new_hidden_state")->multiArrayValue()->data<float>();
            const float* newCell = outputs.featureValue("new_cell_state")->multiArrayValue()->data<float>();
            hidden.assign(newHidden, newHidden + 128);
            cell.assign(newCell, newCell + 128);
            context.assign(audioValues + 4160 - 64, audioValues + 4160);
            voiced += probability >= 0.85 ? 1 : 0;
        }
        benchmark::DoNotOptimize(voiced);
    }
    state.counters["chunks/s"] =
        benchmark::Counter(chunkCount() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    reportPeakResident(state);
}
BENCHMARK(plainPredictionLoop)
    ->Name("segmentOneHour/vs:plainPredictionLoop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void segmentOneHour(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    VadManager manager(tessaro::VadConfig::defaultConfig(),
                       tessaro::testing::vad::loadVadModel(home.root() / "bundle", {.record = false}));
    const auto& samples = oneHourOfAudio();
    size_t segments = 0;
    for (auto _ : state) {
        segments = manager.segmentSpeech(samples).size();
        benchmark::DoNotOptimize(segments);
    }
    state.counters["chunks/s"] =
        benchmark::Counter(chunkCount() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["segments"] = static_cast<double>(segments);
    reportPeakResident(state);
}
BENCHMARK(segmentOneHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
