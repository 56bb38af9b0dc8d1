// Throughput of the log-mel front end: the "seconds of audio/s" counter is seconds of 16 kHz audio
// per second of CPU on one thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/audio/AudioFixtures.h"

namespace {

void computeFlat(benchmark::State& state) {
    tessaro::AudioMelSpectrogram spectrogram(16000, static_cast<int>(state.range(0)));
    const auto audio = tessaro::testing::noiseSignal(16000 * 10, 1);
    for (auto _ : state) {
        auto result = spectrogram.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(computeFlat)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

void computeFlatTransposedChunk(benchmark::State& state) {
    // The streaming shape: short chunks, frame-major.
    tessaro::AudioMelSpectrogram spectrogram(16000, 128);
    const auto audio = tessaro::testing::noiseSignal(2560, 2);
    for (auto _ : state) {
        auto result = spectrogram.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(0.16 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(computeFlatTransposedChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
