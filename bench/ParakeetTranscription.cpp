// Long-audio transcription with the synthetic Parakeet models, whose tokens are scripted by the
// audio itself (a token every fourth frame).
//  transcribeTenMinutes/<workers>: 600 s of samples in memory. "package s" is the package's own
//    time per transcription, the time spent inside the synthetic networks taken out (exact with
//    one worker, where the chunks run one after another), "best package s" that of the run other
//    processes disturbed least; "rtfx" the wall-clock real-time factor.
//  workerScaling/<waits>: the same audio with a front end that takes 20 ms per window, so that
//    the networks dominate: computing on the processor (0), or waiting as for an accelerator (1),
//    which shows what the package itself serializes when other processes share the cores. One
//    worker and four workers alternate in one run; "speedup" is the ratio of their best wall-clock
//    times.
//  peakResidentFromFile/<minutes>: a 16-bit WAV file of that length transcribed from disk (the
//    temporary raw sample file road); peakResidentFromSamples/<minutes>: samples in memory.
//    "peak MB" is the peak resident size of the process during the transcription, "added MB" what
//    it added to the resident size just before it (the models, the caller's samples and the
//    benchmark's own memory are in the latter).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/system/HostFacts.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"

namespace {

namespace parakeet = tessaro::testing::parakeet;
using tessaro::ASRConfig;
using tessaro::AsrManager;
using tessaro::AsrModelVersion;
using tessaro::testing::SyntheticBackend;
using tessaro::testing::TemporaryHome;

constexpr int sampleRate = 16000;

// Sample `index` of the audio: a token on every frame t with t % 4 == 3, id t % 12, bin 1 + t % 3.
float speechSample(uint64_t index) {
    const auto frame = static_cast<int>(index / parakeet::samplesPerFrame);
    return frame % 4 == 3 ? parakeet::scriptValue(frame % 12, 1 + frame % 3) : 0.0f;
}

std::vector<float> speech(double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * sampleRate));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = speechSample(i);
    return samples;
}

// The same audio as a 16-bit WAV file, written block by block.
std::filesystem::path writeSpeechFile(const std::filesystem::path& path, double seconds) {
    tessaro::testing::writeLongWavFile(path, static_cast<uint64_t>(seconds * sampleRate), sampleRate,
                                       tessaro::testing::WavEncoding::pcm16,
                                       [](uint64_t offset, std::span<float> block) {
                                           for (size_t i = 0; i < block.size(); ++i) block[i] = speechSample(offset + i);
                                       });
    return path;
}

std::shared_ptr<AsrManager> makeManager(const std::filesystem::path& folder, int workers,
                                        const parakeet::BundleOptions& options = {}) {
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::v2, tessaro::ParakeetEncoderPrecision::int8, options);
    ASRConfig config = ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = workers;
    return AsrManager::create(config, parakeet::openParakeetModelSet(folder, AsrModelVersion::v2));
}

double transcribeSeconds(AsrManager& manager, const std::vector<float>& samples) {
    auto decoderState = tessaro::TdtDecoderState::make(2);
    const auto start = std::chrono::steady_clock::now();
    const auto result = manager.transcribe(samples, decoderState);
    benchmark::DoNotOptimize(result.text.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void transcribeTenMinutes(benchmark::State& state) {
    TemporaryHome home;
    const auto manager = makeManager(home.root() / "v2", static_cast<int>(state.range(0)));
    const auto samples = speech(600);
    double wallSeconds = 0;
    double modelSeconds = 0;
    double bestPackageSeconds = 1e9;
    for (auto _ : state) {
        const double modelBefore = SyntheticBackend::secondsInModels();
        const double wall = transcribeSeconds(*manager, samples);
        const double model = SyntheticBackend::secondsInModels() - modelBefore;
        wallSeconds += wall;
        modelSeconds += model;
        bestPackageSeconds = std::min(bestPackageSeconds, wall - model);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["rtfx"] = 600 * runs / wallSeconds;
    if (state.range(0) == 1) {
        state.counters["package s"] = (wallSeconds - modelSeconds) / runs;
        state.counters["best package s"] = bestPackageSeconds;
    }
}
BENCHMARK(transcribeTenMinutes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void workerScaling(benchmark::State& state) {
    TemporaryHome home;
    parakeet::BundleOptions options;
    const auto files = tessaro::AsrModels::fileNames(AsrModelVersion::v2, tessaro::ParakeetEncoderPrecision::int8);
    const char* frontEndTime = state.range(0) == 0 ? "busyMilliseconds" : "idleMilliseconds";
    options.bundleParameters[files.preprocessor] = {{frontEndTime, 20}};
    const auto oneWorker = makeManager(home.root() / "one", 1, options);
    const auto fourWorkers = makeManager(home.root() / "four", 4, options);
    const auto samples = speech(600);
    double oneSeconds = 1e9;
    double fourSeconds = 1e9;
    double fourWallSeconds = 0;
    double fourProcessorSeconds = 0;
    for (auto _ : state) {
        oneSeconds = std::min(oneSeconds, transcribeSeconds(*oneWorker, samples));
        const std::clock_t processorBefore = std::clock();
        const double four = transcribeSeconds(*fourWorkers, samples);
        fourProcessorSeconds += static_cast<double>(std::clock() - processorBefore) / CLOCKS_PER_SEC;
        fourWallSeconds += four;
        fourSeconds = std::min(fourSeconds, four);
    }
    state.counters["1 worker s"] = oneSeconds;
    state.counters["4 workers s"] = fourSeconds;
    state.counters["speedup"] = oneSeconds / fourSeconds;
    // How much of four cores the process had while four workers ran: other processes on the same
    // cores bound the speedup of a computing front end by about four times this.
    state.counters["4 workers core share"] = fourProcessorSeconds / (4 * fourWallSeconds);
}
BENCHMARK(workerScaling)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

uint64_t residentBytes() { return platform::system::residentMemoryBytes(getpid()).value_or(0); }

// Peak resident size from here on: the kernel's high-water mark starts again at the current size.
void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

void reportPeak(benchmark::State& state, uint64_t before) {
    const double peak = static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0));
    state.counters["peak MB"] = peak / 1e6;
    state.counters["added MB"] = (peak - static_cast<double>(before)) / 1e6;
}

void peakResidentFromFile(benchmark::State& state) {
    TemporaryHome home;
    const auto manager = makeManager(home.root() / "v2", 4);
    const auto file = writeSpeechFile(home.root() / "speech.wav", 60.0 * static_cast<double>(state.range(0)));
    for (auto _ : state) {
        auto decoderState = tessaro::TdtDecoderState::make(2);
        resetPeakResident();
        const uint64_t before = residentBytes();
        const auto result = manager->transcribe(file, decoderState);
        reportPeak(state, before);
        benchmark::DoNotOptimize(result.text.data());
    }
}
BENCHMARK(peakResidentFromFile)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void peakResidentFromSamples(benchmark::State& state) {
    TemporaryHome home;
    const auto manager = makeManager(home.root() / "v2", 4);
    const auto samples = speech(60.0 * static_cast<double>(state.range(0)));
    for (auto _ : state) {
        resetPeakResident();
        const uint64_t before = residentBytes();
        transcribeSeconds(*manager, samples);
        reportPeak(state, before);
    }
}
BENCHMARK(peakResidentFromSamples)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
