#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "speech/DownloadUtils.h"

namespace tessaro {

// Fills the local CosyVoice3 repository folder from the model repository service: the four
// compiled bundles, the two embedding tables, the tokenizer files and voice prompts, each fetched
// only when nothing is at its path yet. Keeps no state; any thread may call it.
class CosyVoice3ResourceDownloader {
public:
    CosyVoice3ResourceDownloader() = delete;

    struct TextFrontendPaths {
        std::filesystem::path tokenizerDirectory;
        std::filesystem::path runtimeEmbeddingsFile;
        std::filesystem::path specialTokensFile;
    };

    // Returns root / "Models" / "cosyvoice3", root being the given folder or ~/.cache/tessaro
    // (created when missing). The progress handler sees the repository download only.
    static std::filesystem::path ensureCoreModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                  const DownloadUtils::ProgressHandler& progressHandler = {});
    static TextFrontendPaths ensureTextFrontendAssets(const std::filesystem::path& repoDirectory);
    // Returns repoDirectory / "voices" / voiceId + ".safetensors". An id of anything but letters,
    // numbers, "-" and "_" (or an empty one) is refused with CosyVoice3Error::invalidShape before
    // anything is created.
    static std::filesystem::path ensureVoice(const std::string& voiceId, const std::filesystem::path& repoDirectory);
};

}  // namespace tessaro
