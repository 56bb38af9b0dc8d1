#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "speech/DownloadUtils.h"
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"
#include "speech/TTS/PocketTTS/PocketTtsPrecision.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

// The on-disk layout of PocketTTS in the synthesis cache: base/"Models"/"pocket-tts" holds the
// Mimi encoder and, below "v2/<language>", each language pack. Makes what is asked for present,
// fetching what is missing from the repository; a path counts as present when anything stands
// there. Keeps no state; any thread.
class PocketTtsResourceDownloader {
public:
    PocketTtsResourceDownloader() = delete;

    // The language root, downloading the pack when one of its five required paths is missing and
    // then removing the step-model variant the precision does not use. directory: the base folder
    // (absent: ~/.cache/tessaro, created when missing). Download errors pass on.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // The stored voice of that name (letters, numbers and "_" kept), fetched into the pack's
    // "constants_bin" when missing; it must have the language's transformer layers. A fetched body
    // passes the loader's checks before it is stored, so a body that is no voice of this language
    // throws the loader's error and leaves nothing on disk.
    static PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);
    // The Mimi encoder bundle, downloaded when missing.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

private:
    static std::filesystem::path cacheDirectory();
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping);
};

}  // namespace tessaro
