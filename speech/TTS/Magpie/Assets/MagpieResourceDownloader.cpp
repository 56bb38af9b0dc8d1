/*
 * Makes sure the Magpie repository is on disk under a models root and returns its folder.
 * ensureAssets downloads the whole repository when any required model entry is missing or an
 * earlier download is marked unfinished. It then tries to add the optional prefill model and
 * fetches the tokenizer files for each requested language through ensureTokenizer. The folder
 * helpers only join path names and do not touch the disk.
 */
#include "speech/TTS/Magpie/Assets/MagpieResourceDownloader.h"

#include <exception>
#include <string>
#include <system_error>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/ModelRegistry.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

const AppLogger& magpieDownloaderLogger() {
    static const AppLogger logger("MagpieResourceDownloader");
    return logger;
}

// The error_code overload makes a path that cannot be checked count as absent, which leads to a
// download instead of an exception.
bool magpieEntryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

// The root is built from the home folder and created if it is missing, on every call; ensureAssets
// calls this only when no directory was passed.
fs::path MagpieResourceDownloader::defaultCacheRoot() {
    const fs::path root = platform::system::homeDirectory() / ".cache" / "tessaro" / "Models";
    platform::foundation::createDirectories(root);
    return root;
}

fs::path MagpieResourceDownloader::constantsDirectory(const fs::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::constantsDir;
}

fs::path MagpieResourceDownloader::tokenizerDirectory(const fs::path& repoDirectory) {
    return repoDirectory / MagpieConstants::Files::tokenizerDir;
}

fs::path MagpieResourceDownloader::ensureAssets(const std::set<MagpieLanguage>& languages,
                                                const std::optional<fs::path>& directory, bool includePrefill,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::magpieTts;
    const fs::path repoDirectory = root / repo.folderName();

    // Every required model entry is checked. A single missing entry leaves present false and
    // triggers a download of the whole repository, not just the missing entries.
    bool present = true;
    for (const auto& name : ModelNames::Magpie::requiredModels) {
        if (!magpieEntryExists(repoDirectory / name)) present = false;
    }
    // A download that stopped part-way may have left a bundle folder without all its files.
    if (present && !DownloadUtils::isDownloadUnfinished(repoDirectory)) {
        magpieDownloaderLogger().info("Magpie TTS models found in cache");
    } else {
        magpieDownloaderLogger().info("Downloading Magpie TTS models from HuggingFace\u2026");
        DownloadUtils::downloadRepo(repo, root, std::nullopt, progressHandler);
    }

    const std::string prefill(MagpieConstants::Files::decoderPrefill);
    // Only a missing prefill is fetched. Cancellation propagates, but any other failure is logged
    // and ignored, so a missing prefill never makes ensureAssets fail.
    if (includePrefill && !magpieEntryExists(repoDirectory / prefill)) {
        magpieDownloaderLogger().info("Fetching optional decoder_prefill model");
        try {
            DownloadUtils::downloadSubdirectory(repo, prefill, repoDirectory);
        } catch (const platform::concurrency::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            magpieDownloaderLogger().warning("decoder_prefill unavailable; falling back to step-by-step prefill: " +
                                             describeError(error));
        }
    }

    // Walks allCases rather than the set, so tokenizers are fetched in the enum's fixed order
    // whatever the set's contents.
    for (const MagpieLanguage language : MagpieLanguages::allCases()) {
        if (languages.contains(language)) ensureTokenizer(language, repoDirectory);
    }
    return repoDirectory;
}

// Downloads each missing tokenizer file of one language with its own HTTP GET. A file that already
// exists is kept as it is, without checking its contents.
void MagpieResourceDownloader::ensureTokenizer(MagpieLanguage language, const fs::path& repoDirectory) {
    const fs::path folder = tokenizerDirectory(repoDirectory);
    if (!magpieEntryExists(folder)) platform::foundation::createDirectories(folder);
    const std::string code(rawValue(language));
    for (const auto& name : MagpieTokenizerFiles::files(language)) {
        const fs::path destination = folder / name;
        if (magpieEntryExists(destination)) continue;
        const std::string remotePath = std::string(MagpieConstants::Files::tokenizerDir) + "/" + name;
        magpieDownloaderLogger().info("Downloading Magpie tokenizer file: " + remotePath);
        platform::net::HttpRequest request;
        try {
            // A failure to resolve the URL becomes downloadFailed, which is distinct from the
            // tokenizerDataMissing thrown for failed fetches below.
            request.url = ModelRegistry::resolveModel(std::string(MagpieConstants::huggingFaceRepo), remotePath);
        } catch (const std::exception& error) {
            throw MagpieError::downloadFailed("failed to resolve HF URL for " + remotePath + ": " +
                                              describeError(error));
        }
        magpieDownloaderLogger().debug("Fetching magpie tokenizer " + name + " from " + request.url);
        try {
            const platform::net::HttpResponse response = DownloadUtils::sharedSession().get(request);
            // Any status outside 200 to 299, for example 404, is treated as missing data. The
            // throw is caught by the handler below and rethrown as the same error type.
            if (response.statusCode < 200 || response.statusCode > 299) {
                throw MagpieError::tokenizerDataMissing(code, name);
            }
            // The atomic write keeps an interrupted write from leaving a partial file that the
            // existence check above would later accept.
            platform::foundation::writeFileAtomically(destination, response.body.data(), response.body.size());
        } catch (const platform::concurrency::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            throw MagpieError::tokenizerDataMissing(code, name);
        }
    }
}

}  // namespace tessaro
