#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TemporaryHome.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/PocketTtsLanguagePack.h"

namespace tessaro::testing::pocket_tts {

// What the PocketTTS repository serves: the pack "v2/english" (the synthetic language pack with
// both step-model variants, each with a ".mlpackage" twin, and the Mimi initial-state files in
// "constants_bin") and "mimi_encoder.mlmodelc" at the repository's root.
struct PocketTtsRepositoryContents {
    LanguagePackOptions pack;
    // Changes to the written pack before it is served (broken files, other models).
    std::function<void(const std::filesystem::path& languageRoot)> alterPack;
    // The pack's voice "alba" is served at "v2/english/constants_bin/alba.safetensors" but left
    // out of the listing, so that the pack download leaves it to be fetched on its own.
    bool listsAlba = false;
    // Further voices served that way, by name.
    std::map<std::string, std::vector<uint8_t>> unlistedVoices;
};

inline constexpr const char* pocketTtsPack = "v2/english";

// Publishes the repository on the fake service; `staging` is a scratch folder the files are
// written to first.
FakeRepository& publishPocketTtsRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                           const PocketTtsRepositoryContents& contents = {});

// The route of a voice file of the english pack on the fake service.
std::string pocketTtsVoiceRoute(FakeRepositoryService& service, const std::string& voice);

// The english pack as the download leaves it below languageRoot before the unused variant goes:
// the whole pack, "alba" included.
void writePocketTtsPack(const std::filesystem::path& languageRoot, const PocketTtsRepositoryContents& contents = {});

// ~/.cache/tessaro/Models/pocket-tts of the temporary home, and its "v2/english".
std::filesystem::path pocketTtsCacheFolder(const TemporaryHome& home);
std::filesystem::path pocketTtsLanguageRoot(const TemporaryHome& home);

}  // namespace tessaro::testing::pocket_tts
