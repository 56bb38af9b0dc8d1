// Real-time factor of transcribing 10 minutes of generated audio with the synthetic Parakeet
// models. "package rtfx" counts the package's own work only: the time spent inside the synthetic
// networks is taken out, which is exact with one worker (the chunks then run one after another).
// "rtfx" is the plain wall-clock factor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/parakeet/ParakeetBundles.h"

namespace {

namespace parakeet = tessaro::testing::parakeet;
using tessaro::ASRConfig;
using tessaro::AsrManager;
using tessaro::AsrModelVersion;

constexpr double audioSeconds = 600.0;

std::vector<float> tenMinutesOfSpeech() {
    std::vector<parakeet::ScriptedToken> tokens;
    const int frames = static_cast<int>(audioSeconds / 0.08);
    for (int frame = 3; frame < frames; frame += 4) tokens.push_back({frame, frame % 12, 1 + frame % 3});
    return parakeet::scriptedAudio(static_cast<size_t>(audioSeconds * 16000), tokens);
}

void transcribeTenMinutes(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "v2";
    parakeet::writeParakeetModelSet(folder, AsrModelVersion::v2);
    ASRConfig config = ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = state.range(0);
    auto manager = AsrManager::create(config, parakeet::openParakeetModelSet(folder, AsrModelVersion::v2));
    const auto samples = tenMinutesOfSpeech();

    double wallSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        auto decoderState = tessaro::TdtDecoderState::make(2);
        const double modelBefore = parakeet::modelSecondsSpent();
        const auto start = std::chrono::steady_clock::now();
        auto result = manager->transcribe(samples, decoderState);
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        modelSeconds += parakeet::modelSecondsSpent() - modelBefore;
        benchmark::DoNotOptimize(result.text.data());
    }
    const double audio = audioSeconds * static_cast<double>(state.iterations());
    state.counters["rtfx"] = audio / wallSeconds;
    if (state.range(0) == 1) state.counters["package rtfx"] = audio / (wallSeconds - modelSeconds);
}
BENCHMARK(transcribeTenMinutes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
