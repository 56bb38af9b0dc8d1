#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/ml/ModelManifest.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

const AppLogger& styleDownloaderLogger() {
    static const AppLogger logger("StyleTTS2ResourceDownloader");
    return logger;
}

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool allNamesPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const auto& name : names) {
        if (!isPresent(folder / name)) return false;
    }
    return true;
}

[[noreturn]] void throwStyleFileError(const char* operation, const std::error_code& error, const fs::path& path) {
    using platform::foundation::PlatformError;
    throw platform::foundation::PlatformException(PlatformError::posix(operation, error.value(), path));
}

// The default download takes every side file (".json", ".bin") under the repository's sub-folder,
// bucket bundles' included, so a bucket bundle folder it creates holds those only. Such a folder
// is marked before that download and counts as missing until the bucket is fetched whole.
fs::path styleSideFilesMarker(const fs::path& folder, const std::string& bundle) {
    return folder / (".side-files-" + bundle);
}

void markBucketFoldersTheDownloadMayCreate(const fs::path& folder) {
    platform::foundation::createDirectories(folder);
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        for (const auto& name : ModelNames::StyleTTS2::bucketModels(bucket)) {
            if (isPresent(folder / name)) continue;
            const fs::path marker = styleSideFilesMarker(folder, name);
            if (!std::ofstream(marker)) throwStyleFileError("open", std::error_code(errno, std::generic_category()), marker);
        }
    }
}

// What the model loader needs of a bundle, and not a folder the default download left.
bool isBucketBundleComplete(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / name;
    return isPresent(bundle / platform::ml::kCompiledModelMarkerFileName) &&
           isPresent(bundle / platform::ml::kModelManifestFileName) && !isPresent(styleSideFilesMarker(folder, name));
}

// Fetches of one bundle share its staging folder and its place, so they run one at a time; a
// cancelled wait throws.
std::unique_lock<std::timed_mutex> lockBundleFetch(const fs::path& bundle) {
    return DownloadUtils::lockCacheFolder(
        bundle, [&] { styleDownloaderLogger().info("Waiting for another fetch of " + bundle.string()); });
}

}  // namespace

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
    const fs::path root = platform::system::homeDirectory() / ".cache" / "tessaro" / "Models";
    platform::foundation::createDirectories(root);
    return root;
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::styletts2;
    const fs::path repoDir = root / repo.folderName();
    // A download that stopped part-way may have left bundle folders without all their files.
    if (allNamesPresent(repoDir, ModelNames::StyleTTS2::requiredModels) && !DownloadUtils::isDownloadUnfinished(repoDir)) {
        styleDownloaderLogger().info("StyleTTS2 default models found in cache at " + repoDir.string());
        return repoDir;
    }
    styleDownloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        markBucketFoldersTheDownloadMayCreate(repoDir);
        DownloadUtils::downloadRepo(repo, root, std::nullopt, progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(describeError(error));
    }
    return repoDir;
}

void StyleTTS2ResourceDownloader::ensureBucket(int T, const fs::path& folder) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(T);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(T);
    std::vector<std::string> missing;
    for (const auto& name : names) {
        if (!isBucketBundleComplete(folder, name)) missing.push_back(name);
    }
    if (missing.empty()) return;
    styleDownloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(T) + " (" + std::to_string(missing.size()) +
                            " bundles)");
    for (const auto& name : missing) {
        try {
            fetchBundle(name, folder);
        } catch (const std::exception& error) {
            throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(T) + " bundle " + name + " \u2014 " +
                                                 describeError(error));
        }
    }
}

// The bundles lie in the repository's sub-folder, and a listed file keeps its whole repository
// path, so the bundle is fetched into a staging folder beside and moved into place once complete:
// a bundle folder that exists is never a half-fetched one. What a failed fetch leaves in the
// staging folder is reused by the next attempt, and so are the files the default download left
// of the bundle (each complete and of its listed size), so only the rest is fetched. Callers for
// one bundle take turns; one that finds it complete after waiting uses it.
void StyleTTS2ResourceDownloader::fetchBundle(const std::string& name, const fs::path& folder) {
    const fs::path bundle = folder / name;
    const std::unique_lock lock = lockBundleFetch(bundle);
    if (isBucketBundleComplete(folder, name)) return;
    const Repo repo = Repo::styletts2;
    const auto subPath = repo.subPath();
    const std::string remoteFolder = subPath ? *subPath + "/" + name : name;
    const fs::path staging = folder / (".download-" + name);
    const fs::path fetched = staging / remoteFolder;
    std::error_code error;
    if (isPresent(styleSideFilesMarker(folder, name)) && isPresent(bundle) && !isPresent(fetched)) {
        platform::foundation::createDirectories(fetched.parent_path());
        fs::rename(bundle, fetched, error);
        if (error) throwStyleFileError("rename", error, bundle);
    }
    DownloadUtils::downloadSubdirectory(repo, remoteFolder, staging);
    if (!isPresent(fetched)) throw DownloadUtils::HuggingFaceDownloadError::modelNotFound(remoteFolder);
    fs::remove_all(bundle, error);  // what the default download left of it
    if (error) throwStyleFileError("remove", error, bundle);
    fs::rename(fetched, bundle, error);
    if (error) throwStyleFileError("rename", error, bundle);
    fs::remove(styleSideFilesMarker(folder, name), error);
    fs::remove_all(staging, error);
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    try {
        return TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json").parent_path();
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("us_lexicon_cache.json: " + describeError(error));
    }
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::kokoro;
    if (allNamesPresent(root / repo.folderName(), ModelNames::G2P::requiredModels)) return;
    styleDownloaderLogger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        DownloadUtils::downloadRepo(repo, root, "g2p-only", progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + describeError(error));
    }
}

}  // namespace tessaro
