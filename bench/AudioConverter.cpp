// Throughput of file-to-16-kHz conversion: "seconds of audio/s" is seconds of the file's audio
// converted per second of CPU, for the whole-file converter and the disk-backed source.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"

namespace {

using namespace tessaro::testing;

constexpr double fileSeconds = 10.0;

std::filesystem::path writeStereoFile(const TemporaryHome& home, uint32_t rate) {
    const auto frames = static_cast<size_t>(fileSeconds * rate);
    const auto path = home.root() / ("stereo-" + std::to_string(rate) + ".wav");
    writeWavFile(path, interleave({sineWave(440, rate, frames), noiseSignal(frames, 1)}), rate, 2, WavEncoding::pcm16);
    return path;
}

void resampleAudioFile(benchmark::State& state) {
    TemporaryHome home;
    const auto path = writeStereoFile(home, static_cast<uint32_t>(state.range(0)));
    const tessaro::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(path);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(fileSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(resampleAudioFile)->Arg(44100)->Arg(48000)->Arg(16000)->Unit(benchmark::kMillisecond);

void makeDiskBackedSource(benchmark::State& state) {
    TemporaryHome home;
    const auto path = writeStereoFile(home, 44100);
    const tessaro::AudioSourceFactory factory;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(path, 16000);
        benchmark::DoNotOptimize(made.source.sampleCount());
        made.source.cleanup();
    }
    state.counters["seconds of audio/s"] =
        benchmark::Counter(fileSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(makeDiskBackedSource)->Unit(benchmark::kMillisecond);

}  // namespace
