// The speaker timeline on one hour of four-slot predictions at 0.08 s frames (45000 frames):
// streamed in model steps of 6 finalized and 7 tentative frames, and rebuilt in one call. Slots
// take turns speaking for a few seconds with noise around the thresholds, so runs open, merge,
// drop and close all the time. "frames/s" is finalized model frames per second of wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "speech/Diarizer/DiarizerTimeline.h"

namespace {

using tessaro::DiarizerTimeline;
using tessaro::DiarizerTimelineConfig;

constexpr int64_t numSpeakers = 4;
constexpr int64_t hourFrames = 45000;
constexpr int64_t stepFinalizedFrames = 6;
constexpr int64_t stepTentativeFrames = 7;

const std::vector<float>& oneHourOfPredictions() {
    static const std::vector<float> predictions = [] {
        std::mt19937 random(17);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        std::vector<float> values;
        values.reserve(static_cast<size_t>(hourFrames * numSpeakers));
        for (int64_t f = 0; f < hourFrames; ++f) {
            const int64_t talker = (f / 50) % numSpeakers;  // a new talker every 4 s
            for (int64_t s = 0; s < numSpeakers; ++s) {
                const float base = s == talker ? 0.7f : 0.2f;
                values.push_back(std::clamp(base + noise(random), 0.0f, 1.0f));
            }
        }
        return values;
    }();
    return predictions;
}

DiarizerTimelineConfig benchConfig(bool storeSegments) {
    return {.numSpeakers = numSpeakers,
            .onsetPadFrames = 1,
            .offsetPadFrames = 1,
            .minFramesOn = 2,
            .minFramesOff = 3,
            .maxStoredFrames = 1000,
            .storeSegments = storeSegments};
}

void streamHour(benchmark::State& state) {
    const std::vector<float>& predictions = oneHourOfPredictions();
    const auto at = [&](int64_t frame) { return predictions.begin() + frame * numSpeakers; };
    for (auto _ : state) {
        DiarizerTimeline timeline(benchConfig(state.range(0) != 0));
        for (int64_t start = 0; start + stepFinalizedFrames <= hourFrames; start += stepFinalizedFrames) {
            const int64_t tentativeEnd = std::min(hourFrames, start + stepFinalizedFrames + stepTentativeFrames);
            auto update = timeline.addPredictions(std::vector<float>(at(start), at(start + stepFinalizedFrames)),
                                                  std::vector<float>(at(start + stepFinalizedFrames), at(tentativeEnd)));
            benchmark::DoNotOptimize(update.finalizedSegments.data());
        }
        timeline.finalize();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(hourFrames * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(streamHour)->ArgName("storeSegments")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void rebuildHour(benchmark::State& state) {
    for (auto _ : state) {
        DiarizerTimeline timeline(oneHourOfPredictions(), benchConfig(true), true);
        benchmark::DoNotOptimize(timeline.numFinalizedFrames());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(hourFrames * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(rebuildHour)->Unit(benchmark::kMillisecond);

}  // namespace
