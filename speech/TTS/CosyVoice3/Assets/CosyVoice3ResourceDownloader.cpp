/*
 * Makes sure the CosyVoice3 repository folder holds what the engine needs, checking each target
 * path on disk and downloading only what is absent. ensureCoreModels returns the repository folder
 * that the other two entry points take. Single files go through fetchFile, which hands
 * AssetDownloader a descriptor with the shared session. Whole folders go through DownloadUtils.
 */
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ResourceDownloader.h"

#include <system_error>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/UserFolders.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/ModelNames.h"
#include "speech/ModelRegistry.h"
#include "speech/Repo.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace fs = std::filesystem;
namespace Sidecar = ModelNames::CosyVoice3::Sidecar;

namespace {

const AppLogger& cosyDownloaderLogger() {
    // Created once, on first use, and shared by every download.
    static const AppLogger logger("com.tessaro.tts", "CosyVoice3ResourceDownloader");
    return logger;
}

bool cosyFilePresent(const fs::path& path) {
    std::error_code error;
    // A path that cannot be checked counts as absent, which leads to a download.
    return fs::exists(path, error);
}

void fetchFile(const std::string& description, const std::string& remoteURL, const fs::path& destination) {
    AssetDownloader::Descriptor descriptor;
    descriptor.description = description;
    descriptor.remoteURL = remoteURL;
    descriptor.destinationURL = destination;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
    AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), cosyDownloaderLogger());
}

void ensureEmbeddingTable(const fs::path& repoDirectory, const char* fileName, const std::string& description) {
    const fs::path folder = repoDirectory / Sidecar::embeddingsDir;
    // The folder is created even when the table is already present, so the destination's parent
    // exists before any fetch.
    platform::foundation::createDirectories(folder);
    if (cosyFilePresent(folder / fileName)) return;
    const Repo repo = Repo::cosyvoice3;
    // The remote name mirrors the local layout: embeddingsDir, a slash and the file name, under
    // the repository's remote path.
    fetchFile(description, ModelRegistry::resolveModel(repo.remotePath(), std::string(Sidecar::embeddingsDir) + "/" + fileName),
              folder / fileName);
}

// Characters that are letters or numbers of any script, with the marks they carry, "-" and "_":
// nothing that can name another folder.
bool isVoiceId(const std::string& id) {
    // Empty text and invalid UTF-8 are refused before any grapheme splitting.
    if (id.empty() || !platform::text::isValidUtf8(id)) return false;
    // Each user-perceived character is checked as a whole: its first scalar must be a letter or
    // number, and marks on it are allowed. So "café-2" passes, while "../x" and "a/b" fail on
    // their punctuation.
    for (const std::string_view character : platform::text::graphemeClusters(id)) {
        if (character == "-" || character == "_") continue;
        size_t i = 0;
        // nextScalar advances i past the scalar it decodes, so the loop below starts at the
        // character's second scalar.
        const auto first = platform::text::generalCategory(platform::text::nextScalar(character, i));
        if (!platform::text::isLetter(first) && !platform::text::isNumber(first)) return false;
        // A conjunct joins letters in one character; a joiner or any other scalar is refused.
        while (i < character.size()) {
            const auto category = platform::text::generalCategory(platform::text::nextScalar(character, i));
            if (!platform::text::isLetter(category) && !platform::text::isNumber(category) &&
                !platform::text::isMark(category)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

fs::path CosyVoice3ResourceDownloader::ensureCoreModels(const std::optional<fs::path>& directory,
                                                        const DownloadUtils::ProgressHandler& progressHandler) {
    fs::path root;
    if (directory) {
        root = *directory;
    } else {
        // Only the default root is created here; a given folder is used as it is.
        root = platform::system::homeDirectory() / ".cache" / "tessaro";
        platform::foundation::createDirectories(root);
    }
    const fs::path modelsFolder = root / CosyVoice3Constants::defaultModelsSubdirectory;
    const Repo repo = Repo::cosyvoice3;
    const fs::path repoDirectory = modelsFolder / repo.folderName();
    bool missing = false;
    // One absent bundle is enough to download the whole repository; once missing is true, the
    // remaining checks are skipped.
    for (const auto& name : ModelNames::CosyVoice3::requiredModels) missing = missing || !cosyFilePresent(repoDirectory / name);
    if (missing) {
        cosyDownloaderLogger().info("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace...");
        DownloadUtils::downloadRepo(repo, modelsFolder, std::nullopt, progressHandler);
    } else {
        cosyDownloaderLogger().info("CosyVoice3 .mlmodelc bundles found in cache");
    }
    // Runs whether or not the repository was downloaded, so a complete cache still gets a missing
    // table.
    ensureEmbeddingTable(repoDirectory, Sidecar::speechEmbeddings, "CosyVoice3 speech embedding table");
    return repoDirectory;
}

CosyVoice3ResourceDownloader::TextFrontendPaths
CosyVoice3ResourceDownloader::ensureTextFrontendAssets(const fs::path& repoDirectory) {
    const fs::path tokenizer = repoDirectory / Sidecar::tokenizerDir;
    // If any one of the three tokenizer files is absent, the whole tokenizer folder is downloaded.
    if (!cosyFilePresent(tokenizer / Sidecar::vocab) || !cosyFilePresent(tokenizer / Sidecar::merges) ||
        !cosyFilePresent(tokenizer / Sidecar::specialTokens)) {
        cosyDownloaderLogger().info("Downloading CosyVoice3 tokenizer assets\u2026");
        DownloadUtils::downloadSubdirectory(Repo::cosyvoice3, Sidecar::tokenizerDir, repoDirectory);
    }
    ensureEmbeddingTable(repoDirectory, Sidecar::runtimeEmbeddings, "CosyVoice3 runtime text embedding table (542 MB)");
    return TextFrontendPaths{tokenizer, repoDirectory / Sidecar::embeddingsDir / Sidecar::runtimeEmbeddings,
                             tokenizer / Sidecar::specialTokens};
}

fs::path CosyVoice3ResourceDownloader::ensureVoice(const std::string& voiceId, const fs::path& repoDirectory) {
    // Checked first, so an invalid id creates no folder and builds no remote path.
    if (!isVoiceId(voiceId)) throw CosyVoice3Error::invalidShape("invalid voice id: " + voiceId);
    const fs::path voices = repoDirectory / Sidecar::voicesDir;
    platform::foundation::createDirectories(voices);
    const Repo repo = Repo::cosyvoice3;
    const std::pair<std::string, std::string> files[] = {{voiceId + ".safetensors", voiceId + " voice tensors"},
                                                         {voiceId + ".json", voiceId + " voice metadata"}};
    for (const auto& [file, description] : files) {
        // Tensors and metadata are checked separately, so a present file does not stop the other
        // one from being fetched.
        if (cosyFilePresent(voices / file)) continue;
        fetchFile(description, ModelRegistry::resolveModel(repo.remotePath(), std::string(Sidecar::voicesDir) + "/" + file),
                  voices / file);
    }
    return voices / files[0].first;
}

}  // namespace tessaro
