// The PocketTTS frame loop's own cost, with synthetic models that do almost nothing (the step
// models pass their cache through): per frame the flow-LM step's inputs and outputs, the
// end-of-speech test, the noise draw and 8 Euler steps of flow decoding, the Mimi step's state
// and the next sequence. Items are frames; "own_frames_per_second" leaves out the time inside the
// synthetic models (real time is 12.5 frames per second, the real models' time on top);
// "model_share" is the part of the loop's time spent inside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsLanguagePack.h"

namespace {

using tessaro::PocketTtsSynthesizer;
namespace pocket_tts = tessaro::testing::pocket_tts;

void BM_PocketTtsFrameLoop(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "english";
    // End of speech never comes, so every chunk runs to its cap; nothing is recorded.
    pocket_tts::LanguagePackOptions options{.eosScript = pocket_tts::EosScript::never()};
    options.flowDecoderBundleParameters = {{"record", false}};
    options.mimiBundleParameters = {{"record", false}};
    pocket_tts::writeLanguagePack(folder, options);
    const auto models = pocket_tts::loadGenerationModels(folder);
    const int64_t frameCap = state.range(0);

    int64_t frames = 0;
    double loopSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        // A chunk's cache and the call's state are made outside the loop being measured.
        auto cache = PocketTtsSynthesizer::emptyKVCacheState(6);
        auto generation = pocket_tts::makeGenerationState(folder, models.mimiKeys, 7);
        const double modelBefore = tessaro::testing::SyntheticBackend::secondsInModels();
        const auto start = std::chrono::steady_clock::now();
        PocketTtsSynthesizer::generateChunkFrames(cache, models, generation, frameCap, 3, "Bench chunk",
                                                  [&](std::vector<float> samples, int64_t) {
                                                      benchmark::DoNotOptimize(samples.data());
                                                      ++frames;
                                                  });
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        loopSeconds += elapsed;
        modelSeconds += tessaro::testing::SyntheticBackend::secondsInModels() - modelBefore;
    }
    state.SetItemsProcessed(frames);
    state.counters["own_frames_per_second"] = static_cast<double>(frames) / (loopSeconds - modelSeconds);
    state.counters["model_share"] = modelSeconds / loopSeconds;
}
BENCHMARK(BM_PocketTtsFrameLoop)->Arg(150)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
