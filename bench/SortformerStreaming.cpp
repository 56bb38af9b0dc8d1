// Streaming Sortformer diarization of two minutes of tones in the four speaker slots, fed in
// pieces of 100 ms and finalized, with the synthetic model, per preset; and the same recording in
// one processComplete call. The synthetic model is trivial next to a real one, so "diarizer
// audio s/s" is the diarizer's own work (log-mel features, cache and FIFO updates with their
// compressions, the timeline): seconds of audio per second of wall time outside the model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/SortformerModel.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace {

namespace sortformer = tessaro::testing::sortformer;
using tessaro::SortformerConfig;

constexpr double benchAudioSeconds = 120.0;
constexpr size_t benchPieceSamples = 1600;

const std::vector<float>& twoMinutesOfTurns() {
    static const std::vector<float> audio = [] {
        std::vector<sortformer::Turn> turns;
        for (int i = 0; i < 40; ++i) turns.push_back({i % 4, i % 3 == 0 ? 3.0 : 2.5});
        double total = 0;
        for (const auto& turn : turns) total += turn.seconds;
        turns.push_back({-1, benchAudioSeconds - total});
        return sortformer::speakerTurns(turns);
    }();
    return audio;
}

SortformerConfig benchPreset(int64_t index) {
    switch (index) {
        case 0: return SortformerConfig::fastV2_1();
        case 1: return SortformerConfig::balancedV2_1();
        default: return SortformerConfig::highContextV2_1();
    }
}

double benchNowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void reportAudioRate(benchmark::State& state, double wallSeconds, double modelSeconds) {
    const double audioSeconds = benchAudioSeconds * static_cast<double>(state.iterations());
    state.counters["audio s/s"] = audioSeconds / wallSeconds;
    state.counters["diarizer audio s/s"] = audioSeconds / (wallSeconds - modelSeconds);
    state.counters["model share"] = modelSeconds / wallSeconds;
}

void BM_SortformerStreaming(benchmark::State& state) {
    const SortformerConfig config = benchPreset(state.range(0));
    tessaro::testing::TemporaryHome home;
    auto diarizer = sortformer::makeSortformerDiarizer(home.root() / "models", config);
    const std::span<const float> audio(twoMinutesOfTurns());
    const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const double start = benchNowSeconds();
    for (auto _ : state) {
        diarizer->reset();
        for (size_t offset = 0; offset < audio.size(); offset += benchPieceSamples) {
            benchmark::DoNotOptimize(
                diarizer->process(audio.subspan(offset, std::min(benchPieceSamples, audio.size() - offset)), std::nullopt));
        }
        benchmark::DoNotOptimize(diarizer->finalizeSession());
    }
    reportAudioRate(state, benchNowSeconds() - start, tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore);
    state.SetLabel(config.modelVariant->name());
}
BENCHMARK(BM_SortformerStreaming)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortformerWholeRecording(benchmark::State& state) {
    const SortformerConfig config = benchPreset(state.range(0));
    tessaro::testing::TemporaryHome home;
    auto diarizer = sortformer::makeSortformerDiarizer(home.root() / "models", config);
    const auto& audio = twoMinutesOfTurns();
    const double modelsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const double start = benchNowSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(diarizer->processComplete(audio, std::nullopt, false, true, {}));
    }
    reportAudioRate(state, benchNowSeconds() - start, tessaro::testing::SyntheticBackend::secondsInModels() - modelsBefore);
    state.SetLabel(config.modelVariant->name());
}
BENCHMARK(BM_SortformerWholeRecording)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
