// The CosyVoice3 decode loop's own cost, with synthetic models that do almost nothing: per token
// the logits copy, sampling over the 6,761-entry distribution (softmax, sort, draw), the speech
// embedding row and the cache rotation. Items are generated tokens; "model_share" is the part of
// the time spent inside the synthetic models (prefill, decode steps, Flow and HiFT).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Synthesizer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

namespace {

void BM_CosyVoice3DecodeLoop(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "models";
    // Ends on a stop token after the asked number of tokens, so no budget warning is written.
    tessaro::testing::tts::CosyVoice3ModelScript script;
    script.stopAfter = state.range(0) - 1;
    tessaro::testing::tts::writeCosyVoice3Models(folder, script);
    const auto table = home.root() / "speech_embedding-fp16.safetensors";
    tessaro::testing::tts::idSpeechTable().write(table);
    auto load = [&](const char* name) { return platform::ml::Model::load(folder / (std::string(name) + ".mlmodelc")); };
    tessaro::CosyVoice3Synthesizer synthesizer(
        tessaro::CosyVoice3Models(load("LLM-Prefill-T256-M768-fp16"), load("LLM-Decode-M768-fp16"),
                                  load("Flow-N250-fp16"), load("HiFT-T500-fp16")),
        std::make_shared<const tessaro::CosyVoice3SpeechEmbeddings>(table));

    tessaro::CosyVoice3FrontendFixture fixture;
    fixture.tPre = 3;
    fixture.lmInputEmbeds.assign(3 * 896, 0.0f);
    fixture.lmInputEmbeds[2 * 896] = 40;
    fixture.promptSpeechIds = {1, 2, 3};
    fixture.promptMelFrames = 6;
    fixture.promptMel.assign(6 * 80, 0.5f);
    fixture.spkEmbedding.assign(192, 0.25f);
    tessaro::CosyVoice3ParityOptions options;

    const double modelSecondsBefore = tessaro::testing::SyntheticBackend::secondsInModels();
    const auto start = std::chrono::steady_clock::now();
    int64_t tokens = 0;
    for (auto _ : state) {
        const auto result = synthesizer.synthesize(fixture, options);
        tokens += result.generatedTokenCount;
        benchmark::DoNotOptimize(result.samples.data());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(tokens);
    state.counters["model_share"] = (tessaro::testing::SyntheticBackend::secondsInModels() - modelSecondsBefore) / total;
}
BENCHMARK(BM_CosyVoice3DecodeLoop)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
