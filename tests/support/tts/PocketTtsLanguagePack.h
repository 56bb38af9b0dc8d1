#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/foundation/Json.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsModels.h"

// A whole synthetic PocketTTS language pack on disk, and the generation pieces made from it.
namespace tessaro::testing::pocket_tts {

struct LanguagePackOptions {
    // Pass-through caches keep a frame cheap; the copying cache shows what was fed.
    StepMode mode = StepMode::passThrough;
    EosScript eosScript = {};  // end of speech at step 0 unless a test says otherwise
    int64_t layers = 6;        // the english pack's
    // Failure injection (SyntheticBackend's options) per model.
    platform::foundation::Json condBundleParameters = platform::foundation::Json::object();
    platform::foundation::Json flowlmBundleParameters = platform::foundation::Json::object();
    platform::foundation::Json flowDecoderBundleParameters = platform::foundation::Json::object();
    platform::foundation::Json mimiBundleParameters = platform::foundation::Json::object();
};

// Writes "cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
// "mimi_decoder.mlmodelc" and "constants_bin" into the language folder. The constants are
// ConstantsBinFiles::valid with the character tokenizer and one table row per piece of it (an
// ASCII text of n characters is n + 1 tokens, all within the table) and the voice "alba" of the pack's layers (a
// snapshot of two positions); no Mimi state files, so the Mimi state starts at zeros.
void writeLanguagePack(const std::filesystem::path& languageFolder, const LanguagePackOptions& options = {});

// The pack's models loaded from the folder and their discovered keys.
PocketTtsSynthesizer::GenerationModels loadGenerationModels(const std::filesystem::path& languageFolder,
                                                            int64_t layers = 6);

// A fresh generation state over the pack: the Mimi initial state, the bos embedding of
// ConstantsBinFiles::valid, the seed and the temperature.
PocketTtsSynthesizer::GenerationState makeGenerationState(const std::filesystem::path& languageFolder,
                                                          const PocketTtsMimiKeys& mimiKeys, uint64_t seed,
                                                          float temperature = 0.7f);

// The english language root of a store whose cache base folder is `base`.
std::filesystem::path englishLanguageRoot(const std::filesystem::path& base);

// An english fp16 store over a pack written to its language root below `base`, loaded: with all
// five required paths present nothing is fetched.
std::shared_ptr<PocketTtsModelStore> loadedStore(const std::filesystem::path& base,
                                                 const LanguagePackOptions& options = {});

}  // namespace tessaro::testing::pocket_tts
