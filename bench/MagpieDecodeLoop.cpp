// The Magpie decoding loop of one chunk at the built-in geometry (d_model 768, 12 layers, a cache
// of 512, 8 codebooks of 2,024 codes), with synthetic models that do almost nothing: the decoder
// step only advances the positions and gives a zero hidden state. What is left is the engine's
// own work per step: the audio embedding (the mean of 8 table rows), the cache and output-backing
// handling, the half-to-float conversion and the local sampler with the default options (random
// weights of a fixed seed). The end code stays forbidden, so every run gives the asked frames.
// Time is the loop's own (the text encoder and the prefill are left out); "model_share" is the part
// of the whole run spent inside the synthetic models.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>

#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/MagpieFixtures.h"
#include "tests/support/tts/MagpieModels.h"

namespace {

void BM_MagpieDecodeLoop(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const tessaro::MagpieModelConfig config;
    const auto repo = home.root() / "models" / "magpie-tts";
    tessaro::testing::tts::MagpieBundleOptions bundles;
    bundles.config = config;
    bundles.trivialDecoderStep = true;
    tessaro::testing::tts::writeMagpieBundles(
        repo, {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "decoder_prefill.mlmodelc", "nanocodec_decoder_v3.mlmodelc"},
        bundles);
    tessaro::testing::MagpieConstantsFolder constants;
    constants.config = config;
    tessaro::testing::writeMagpieConstantsFolder(repo / "constants", constants);
    auto store = std::make_shared<tessaro::MagpieModelStore>(home.root() / "models", platform::ml::ComputeUnits::all,
                                                             std::set<tessaro::MagpieLanguage>{},
                                                             tessaro::MagpieNanocodecPrecision::fp32);
    store->loadIfNeeded();
    tessaro::MagpieSynthesizer synthesizer(store, std::make_shared<tessaro::MagpieTokenizer>(repo / "tokenizer", 0));

    tessaro::MagpieTokenizedText text;
    text.paddedIds.assign(tessaro::MagpieConstants::maxTextLength, 0);
    text.mask.assign(tessaro::MagpieConstants::maxTextLength, 0.0f);
    for (int i = 0; i < 40; ++i) {
        text.paddedIds[static_cast<size_t>(i)] = 10 + i;
        text.mask[static_cast<size_t>(i)] = 1.0f;
    }
    text.realLength = 40;
    auto options = tessaro::MagpieSynthesisOptions::defaultOptions();
    options.maxSteps = static_cast<int>(state.range(0));
    options.minFrames = options.maxSteps;
    options.seed = 42;

    const double modelSecondsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    double wholeSeconds = 0;
    double loopSeconds = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const tessaro::ChunkFrames result = synthesizer.synthesizeFrames(text, tessaro::MagpieSpeaker::john, options);
        state.SetIterationTime(result.arLoopSeconds);
        loopSeconds += result.arLoopSeconds;
        wholeSeconds += result.textEncoderSeconds + result.prefillSeconds + result.arLoopSeconds;
        frames += result.numFrames;
        benchmark::DoNotOptimize(result.codebookRows.data());
    }
    state.SetItemsProcessed(frames);
    state.counters["frames/s"] = static_cast<double>(frames) / loopSeconds;
    state.counters["model_share"] =
        (tessaro::testing::SyntheticBackend::secondsInModels() - modelSecondsBefore) / wholeSeconds;
}
BENCHMARK(BM_MagpieDecodeLoop)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
