#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "speech/DownloadUtils.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"

namespace tessaro {

// Makes the files of the Kokoro chain for the Neural Engine present on disk: whole repositories
// through DownloadUtils, single files (voice packs, Mandarin assets) by a plain request. A file
// counts as present when anything stands at its path; nothing is ever deleted. Keeps no state;
// any thread.
class KokoroAneResourceDownloader {
public:
    KokoroAneResourceDownloader() = delete;

    static constexpr const char* modelsSubdirectory = "Models";

    // The variant's repository folder under the root (the default root when none is given),
    // downloading the repository when a required name is missing. Download errors pass through.
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // The mandarin repository's "g2p" folder with both pinyin dictionary files; the handler is
    // never called. Every failure passes through.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadUtils::ProgressHandler& progressHandler = {});
    // The "g2p" folder with the three HMM tables, or nothing (logged) when they are unavailable.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    // The "g2pw" folder with the polyphone files and the compiled model, or nothing (logged).
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
    // The shared English grapheme-to-phoneme files in root / "kokoro", downloaded when any is
    // missing.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadUtils::ProgressHandler& progressHandler = {});
    // The voice pack file of the name (only its letters, digits and "_" are kept), fetched when
    // missing. A fetched body that is no voice pack (KokoroAneVoicePack::decode refuses it) throws
    // KokoroAneError::invalidVoicePack and is not stored; a name with nothing left throws
    // KokoroAneError::downloadFailed.
    static std::filesystem::path ensureVoicePack(const std::string& name, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant);

private:
    // ~/.cache/tessaro/Models; ~/.cache/tessaro is created when missing.
    static std::filesystem::path defaultModelsDirectory();
};

}  // namespace tessaro
