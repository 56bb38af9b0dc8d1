/*
 * Writes a complete synthetic PocketTTS language pack and loads pieces back from it for tests.
 * writeLanguagePack writes the step and decoder models and the constants. loadGenerationModels and
 * makeGenerationState then read these into the synthesizer's models and state, so the pack must be
 * written first. loadedStore writes a pack at the english root below a base folder and loads a
 * store over it.
 */
#include "tests/support/tts/PocketTtsLanguagePack.h"

#include <utility>

#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro::testing::pocket_tts {

namespace fs = std::filesystem;

void writeLanguagePack(const fs::path& languageFolder, const LanguagePackOptions& options) {
    // The cond and flowlm step models share the mode and the layer count; only flowlm receives the
    // end-of-speech script.
    StepModelOptions cond{.kind = StepModelKind::condStep, .mode = options.mode, .layers = options.layers};
    cond.bundleParameters = options.condBundleParameters;
    loadStepModel(languageFolder, cond);
    StepModelOptions flowlm{.kind = StepModelKind::flowlmStep, .mode = options.mode, .layers = options.layers};
    flowlm.eosScript = options.eosScript;
    flowlm.bundleParameters = options.flowlmBundleParameters;
    loadStepModel(languageFolder, flowlm);
    loadFlowDecoder(languageFolder, {.bundleParameters = options.flowDecoderBundleParameters});
    loadMimiDecoder(languageFolder, {.bundleParameters = options.mimiBundleParameters});
    auto tokenizer = characterSentencePieceModel();
    // The loader holds a pack's table to its tokenizer's pieces.
    auto files = ConstantsBinFiles::valid(SentencePieceTokenizer(tokenizer).pieces().size());
    files.tokenizer = std::move(tokenizer);
    // This replaces the two-layer alba voice of valid with one that has as many layers as the step
    // models.
    files.voices["alba"] = voiceWriter(options.layers, 2).bytes();
    writeConstantsBin(languageFolder, files);
}

PocketTtsSynthesizer::GenerationModels loadGenerationModels(const fs::path& languageFolder, int64_t layers) {
    auto cond = platform::ml::Model::load(languageFolder / "cond_step.mlmodelc");
    auto flowlm = platform::ml::Model::load(languageFolder / "flowlm_step.mlmodelc");
    auto flowDecoder = platform::ml::Model::load(languageFolder / "flow_decoder.mlmodelc");
    auto mimi = platform::ml::Model::load(languageFolder / "mimi_decoder.mlmodelc");
    // Pass the same layer count the pack was written with, because discovery takes it alongside
    // each loaded model.
    auto condKeys = PocketTtsLayerKeys::discover(cond, PocketTtsLayerKeys::ModelKind::condStep, layers, "cond_step");
    auto flowlmKeys =
        PocketTtsLayerKeys::discover(flowlm, PocketTtsLayerKeys::ModelKind::flowlmStep, layers, "flowlm_step");
    auto mimiKeys = PocketTtsMimiKeys::discover(mimi);
    return {std::move(cond),     std::move(flowlm),     std::move(flowDecoder), std::move(mimi),
            std::move(condKeys), std::move(flowlmKeys), std::move(mimiKeys)};
}

PocketTtsSynthesizer::GenerationState makeGenerationState(const fs::path& languageFolder,
                                                          const PocketTtsMimiKeys& mimiKeys, uint64_t seed,
                                                          float temperature) {
    // The constants are used here only for the bos embedding; the Mimi initial state is read from
    // the folder through the discovered keys.
    const auto constants = PocketTtsConstantsLoader::load(languageFolder);
    return {PocketTtsSynthesizer::loadMimiInitialState(languageFolder, mimiKeys), SeededRNG(seed),
            PocketTtsSynthesizer::createBosEmbedding(constants.bosEmbedding), temperature};
}

fs::path englishLanguageRoot(const fs::path& base) { return base / "Models" / "pocket-tts" / "v2" / "english"; }

std::shared_ptr<PocketTtsModelStore> loadedStore(const fs::path& base, const LanguagePackOptions& options) {
    writeLanguagePack(englishLanguageRoot(base), options);
    // The store gets the base folder, not the language root; the pack was written below it at
    // englishLanguageRoot(base), where loadIfNeeded then finds it.
    auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base, PocketTtsPrecision::fp16);
    store->loadIfNeeded();
    return store;
}

}  // namespace tessaro::testing::pocket_tts
