// The diarizers at the edges of their input, where memory or time would follow a setting or a
// model's output rather than the audio: a chunk duration of an hour on one second of audio, an
// embedding model that gives no finite value over a whole hour (the synthetic models, audio
// made up as it is read), and the error rate with many distinct speaker labels. Every case
// reports the process's peak resident memory, so run one case per process for its own figure:
//   bench_DiarizationLimits --benchmark_filter=onlineHourLongChunkSetting

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizationDER.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/DiarizerError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/AudioSampleSource.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"

namespace {

namespace offline = tessaro::testing::offline;
namespace online = tessaro::testing::diarizer;

void reportPeakMemory(benchmark::State& state) {
    if (auto peak = tessaro::SystemInfo::peakResidentMemoryBytes()) {
        state.counters["peak resident MB"] = static_cast<double>(*peak) / (1024.0 * 1024.0);
    }
}

// chunkDuration 3600 s on one second of one voice.
void onlineHourLongChunkSetting(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto models = online::loadOnlineDiarizerModels(home.root() / "models", {.record = false}, {.record = false});
    std::vector<float> second(16000, 0.0f);
    online::setFrames(second, 0, 0, 59, online::frameLevel(0, 1));
    tessaro::DiarizerConfig config;
    config.chunkDuration = 3600.0f;
    for (auto _ : state) {
        tessaro::DiarizerManager manager(config);
        manager.initialize(models);
        benchmark::DoNotOptimize(manager.performCompleteDiarization(second).segments.size());
    }
    reportPeakMemory(state);
}
BENCHMARK(onlineHourLongChunkSetting)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recording of one level throughout, made up as it is read: no sample is stored.
class ConstantLevelSource final : public tessaro::AudioSampleSource {
public:
    ConstantLevelSource(int64_t sampleCount, float level) : sampleCount_(sampleCount), level_(level) {}
    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, int64_t offset, int64_t count) const override {
        const auto range = copyRange(sampleCount_, destination.size(), offset, count);
        std::fill_n(destination.begin(), range.count, level_);
    }

private:
    int64_t sampleCount_;
    float level_;
};

// One voice throughout, whose every embedding the synthetic model starts with a NaN. The run
// either fails (counter "failed" 1) or returns its segments.
void offlineEveryEmbeddingNaN(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    offline::OfflineModelSet set;
    for (auto* extras : {&set.segmentationExtras, &set.fbankExtras, &set.embeddingExtras}) extras->isRecorded = false;
    set.embeddingExtras.nanVoice = 1;
    const auto models = offline::loadOfflineModelSet(home.root() / "models", set);
    const ConstantLevelSource source(state.range(0) * 16000, 1.0f);
    double failed = 0;
    for (auto _ : state) {
        tessaro::OfflineDiarizerManager manager;
        manager.initialize(models);
        try {
            benchmark::DoNotOptimize(manager.process(source, 0.0).segments.size());
        } catch (const tessaro::OfflineDiarizationError&) {
            failed = 1;
        }
    }
    state.counters["failed"] = failed;
    reportPeakMemory(state);
}
BENCHMARK(offlineEveryEmbeddingNaN)->Arg(600)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct ErrorRateInput {
    std::vector<tessaro::DERSpeakerSegment> ref;
    std::vector<tessaro::DERSpeakerSegment> hyp;
};

// Scores the input once; a refused input is the benchmark's error.
void scoreErrorRate(benchmark::State& state, const ErrorRateInput& input) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(tessaro::DiarizationDER::compute(input.ref, input.hyp, 0.01, 0.0).der);
        } catch (const tessaro::DiarizerError& error) {
            state.SkipWithError(error.what());
        }
    }
    reportPeakMemory(state);
}

// n labels a side, one 1 s segment each: reference label i from refStart(i), hypothesis label i
// hypothesisShift seconds later.
ErrorRateInput pairedLabels(int64_t n, double (*refStart)(int64_t), double hypothesisShift) {
    ErrorRateInput input;
    for (int64_t i = 0; i < n; ++i) {
        const double at = refStart(i);
        const std::string label = std::to_string(i);
        input.ref.push_back({"r" + label, at, at + 1.0});
        input.hyp.push_back({"h" + label, at + hypothesisShift, at + hypothesisShift + 1.0});
    }
    return input;
}

// n labels a side, each one segment at a random place in 10 s: a short grid, so the optimal
// assignment of the n × n overlap matrix is the work.
void errorRateManyLabels(benchmark::State& state) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> start(0.0, 9.0);
    std::uniform_real_distribution<double> length(0.05, 1.0);
    ErrorRateInput input;
    for (auto* side : {&input.ref, &input.hyp}) {
        const std::string prefix = side == &input.ref ? "r" : "h";
        for (int64_t i = 0; i < state.range(0); ++i) {
            const double at = start(random);
            side->push_back({prefix + std::to_string(i), at, at + length(random)});
        }
    }
    scoreErrorRate(state, input);
}
BENCHMARK(errorRateManyLabels)->Arg(512)->Arg(800)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Labels that never speak at the same time: every overlap 0, every cost equal, the assignment's
// slowest case measured.
void errorRateLabelsThatNeverMeet(benchmark::State& state) {
    scoreErrorRate(state, pairedLabels(state.range(0), [](int64_t) { return 0.0; }, 2.0));
}
BENCHMARK(errorRateLabelsThatNeverMeet)->Arg(512)->Arg(800)->Arg(1024)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One-second turns one after the other, the hypothesis 0.3 s late: a grid of 100 n frames.
void errorRateOneSecondTurns(benchmark::State& state) {
    scoreErrorRate(state, pairedLabels(state.range(0), [](int64_t i) { return static_cast<double>(i); }, 0.3));
}
BENCHMARK(errorRateOneSecondTurns)->Arg(512)->Arg(800)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The assignment alone on a dense random matrix.
void errorRateAssignmentDenseRandom(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::mt19937 random(5);
    std::uniform_int_distribution<int64_t> value(0, 1000);
    std::vector<int64_t> cost(static_cast<size_t>(n * n));
    for (auto& entry : cost) entry = value(random);
    for (auto _ : state) benchmark::DoNotOptimize(tessaro::DiarizationDER::solveAssignment(cost, n).size());
    reportPeakMemory(state);
}
BENCHMARK(errorRateAssignmentDenseRandom)->RangeMultiplier(2)->Range(128, 2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
