#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TemporaryHome.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/PocketTtsFiles.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro::testing::pocket_tts {

// What the PocketTTS repository serves. The pack "v2/english" holds the synthetic models (both
// step-model variants, each with a ".mlpackage" twin), the constants and the Mimi initial state;
// "mimi_encoder.mlmodelc" lies at the repository's root.
struct PocketTtsRepositoryContents {
    // Pass-through step models by default, for speed; flowlm_stepv2 is a copy of flowlm_step.
    StepModelOptions condStep{.kind = StepModelKind::condStep, .mode = StepMode::passThrough};
    StepModelOptions flowlmStep{.kind = StepModelKind::flowlmStep, .mode = StepMode::passThrough};
    // The pack's "constants_bin"; its voices are listed with the pack.
    ConstantsBinFiles constants = packConstants();
    // Voices served at "v2/english/constants_bin/<name>.safetensors" but not listed, so the pack
    // download leaves them to be fetched one by one.
    std::map<std::string, std::vector<uint8_t>> unlistedVoices = {{"alba", packVoice()}};

    // ConstantsBinFiles::valid without voices.
    static ConstantsBinFiles packConstants();
    // A stored voice that fits the six-layer english models.
    static std::vector<uint8_t> packVoice();
};

// The english pack's files below "v2/english" that the download brings, as repository paths.
inline constexpr const char* pocketTtsPack = "v2/english";
inline constexpr const char* pocketTtsMimiEncoder = "mimi_encoder.mlmodelc";

// Publishes the repository on the fake service; `staging` is a scratch folder the files are
// written to first.
FakeRepository& publishPocketTtsRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                           const PocketTtsRepositoryContents& contents = {});

// Writes the english pack (with both step-model variants) below languageRoot and, when asked,
// the Mimi encoder in its grandparent (the repository folder), as the download would leave them.
void writePocketTtsPack(const std::filesystem::path& languageRoot, const PocketTtsRepositoryContents& contents = {});
void writePocketTtsMimiEncoder(const std::filesystem::path& repositoryFolder);

// ~/.cache/tessaro/Models/pocket-tts of the temporary home, and its "v2/english".
std::filesystem::path pocketTtsCacheFolder(const TemporaryHome& home);
std::filesystem::path pocketTtsLanguageRoot(const TemporaryHome& home);

}  // namespace tessaro::testing::pocket_tts
