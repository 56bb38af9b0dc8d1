// Ten minutes of live audio through the sliding-window recognizer with the synthetic Parakeet v3
// models, whose tokens the audio scripts itself (a token every fourth frame).
//  streamTenMinutes: 48 kHz stereo in 1024-frame buffers, as an audio thread hands them over, with
//    the default windows; the feeder waits for each window's update (a second of audio after the
//    window's end) before it goes on, as live audio would. "package s" is the time of the package's own work per run (buffer conversion,
//    window scheduling, deduplication, timings, texts): the wall-clock time with the time spent
//    inside the synthetic networks taken out; "package rtf" that time per second of audio.
//  streamTenMinutes/vs:batchTranscription: what a caller would do instead with a finished
//    recording: the same audio converted to 16 kHz in one go and transcribed by the batch
//    recognizer (one worker, so that its package time is exact too).
//  Both report "peak MB", the peak resident size during the run: the live stream keeps at most a
//    window of samples, the batch road the whole recording.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"
#include "platform/system/HostFacts.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"

namespace {

namespace parakeet = tessaro::testing::parakeet;
using tessaro::AsrModelVersion;
using tessaro::testing::SyntheticBackend;
using tessaro::testing::TemporaryHome;

constexpr double audioSeconds = 600;
constexpr int captureRate = 48000;
constexpr int bufferFrames = 1024;
// The script repeats every 12 frames (0.96 s), which is 45 buffers of 1024 frames at 48 kHz.
constexpr int cycleBuffers = 45;

// A token on every frame t with t % 4 == 3, id t % 12, bin 1 + t % 3.
std::vector<parakeet::ScriptedToken> cycleScript() {
    std::vector<parakeet::ScriptedToken> tokens;
    for (int t = 0; t < 12; ++t) {
        if (t % 4 == 3) tokens.push_back({t, t % 12, 1 + t % 3});
    }
    return tokens;
}

std::vector<platform::audio::PCMBuffer> cycleBuffersOfStereo() {
    const auto mono = parakeet::scriptedAudio(static_cast<size_t>(cycleBuffers) * bufferFrames, cycleScript(),
                                              captureRate);
    const auto format = *platform::audio::AudioFormat::standard(captureRate, 2);
    std::vector<platform::audio::PCMBuffer> buffers;
    for (int b = 0; b < cycleBuffers; ++b) {
        const std::vector<float> channel(mono.begin() + b * bufferFrames, mono.begin() + (b + 1) * bufferFrames);
        buffers.push_back(tessaro::testing::makePCMBuffer(format, {channel, channel}));
    }
    return buffers;
}

tessaro::AsrModels models(const std::filesystem::path& folder) {
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::v3);
    return parakeet::openParakeetModelSet(folder, AsrModelVersion::v3);
}

// Peak resident size from here on: the kernel's high-water mark starts again at the current size.
void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

double peakResidentMB() {
    return static_cast<double>(platform::system::peakResidentMemoryBytes(getpid()).value_or(0)) / 1e6;
}

void report(benchmark::State& state, double wallSeconds, double modelSeconds, double peakMB) {
    const auto runs = static_cast<double>(state.iterations());
    const double packageSeconds = (wallSeconds - modelSeconds) / runs;
    state.counters["package s"] = packageSeconds;
    state.counters["package rtf"] = packageSeconds / audioSeconds;
    state.counters["rtfx"] = audioSeconds * runs / wallSeconds;
    state.counters["peak MB"] = peakMB;
}

void streamTenMinutes(benchmark::State& state) {
    TemporaryHome home;
    const auto loaded = models(home.root() / "v3");
    const auto buffers = cycleBuffersOfStereo();
    const auto totalBuffers = static_cast<int64_t>(audioSeconds * captureRate / bufferFrames);
    // One converter takes the whole stream: after b buffers it has given about b · 1024 / 3
    // samples, less the filter's delay it holds back. A window of the default preset (ending at
    // 17 s, 32 s, 47 s, ...) is awaited once a further second has been handed over, well past
    // that delay.
    constexpr double samplesPerBuffer = bufferFrames * 16000.0 / captureRate;
    const auto awaitedAfterSamples = [](int64_t window) { return (18 + 15 * window) * int64_t{16000}; };
    double wallSeconds = 0;
    double modelSeconds = 0;
    double peakMB = 0;
    for (auto _ : state) {
        auto manager = tessaro::SlidingWindowAsrManager::create();
        manager->loadModels(loaded);
        manager->startStreaming(tessaro::AudioSource::microphone);
        auto updates = manager->transcriptionUpdates();
        resetPeakResident();
        const double modelBefore = SyntheticBackend::secondsInModels();
        const auto start = std::chrono::steady_clock::now();
        int64_t window = 0;
        for (int64_t b = 0; b < totalBuffers; ++b) {
            manager->streamAudio(buffers[static_cast<size_t>(b % cycleBuffers)]);
            if (static_cast<double>(b + 1) * samplesPerBuffer >= static_cast<double>(awaitedAfterSamples(window))) {
                if (!updates.next()) throw std::runtime_error("the update stream ended early");
                ++window;
            }
        }
        const auto text = manager->finish();
        benchmark::DoNotOptimize(text.data());
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        modelSeconds += SyntheticBackend::secondsInModels() - modelBefore;
        peakMB = std::max(peakMB, peakResidentMB());
    }
    report(state, wallSeconds, modelSeconds, peakMB);
    state.counters["16 kHz samples per buffer"] = samplesPerBuffer;
}
BENCHMARK(streamTenMinutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void batchTenMinutes(benchmark::State& state) {
    TemporaryHome home;
    auto config = tessaro::ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = 1;
    const auto manager = tessaro::AsrManager::create(config, models(home.root() / "v3"));
    const auto buffers = cycleBuffersOfStereo();
    const auto totalBuffers = static_cast<int64_t>(audioSeconds * captureRate / bufferFrames);
    double wallSeconds = 0;
    double modelSeconds = 0;
    double peakMB = 0;
    for (auto _ : state) {
        resetPeakResident();
        const double modelBefore = SyntheticBackend::secondsInModels();
        const auto start = std::chrono::steady_clock::now();
        // The recording as the capture delivered it, mixed to mono at 48 kHz, then converted at once.
        std::vector<float> recording;
        recording.reserve(static_cast<size_t>(totalBuffers) * bufferFrames);
        for (int64_t b = 0; b < totalBuffers; ++b) {
            const auto& buffer = buffers[static_cast<size_t>(b % cycleBuffers)];
            const float* left = buffer.floatChannelData(0);
            const float* right = buffer.floatChannelData(1);
            for (int i = 0; i < bufferFrames; ++i) recording.push_back(0.5f * (left[i] + right[i]));
        }
        const tessaro::AudioConverter converter(16000.0);
        const auto samples = converter.resample(recording, captureRate);
        recording = {};
        auto decoderState = tessaro::TdtDecoderState::make(2);
        const auto result = manager->transcribe(samples, decoderState);
        benchmark::DoNotOptimize(result.text.data());
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        modelSeconds += SyntheticBackend::secondsInModels() - modelBefore;
        peakMB = std::max(peakMB, peakResidentMB());
    }
    report(state, wallSeconds, modelSeconds, peakMB);
}
BENCHMARK(batchTenMinutes)
    ->Name("streamTenMinutes/vs:batchTranscription")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
