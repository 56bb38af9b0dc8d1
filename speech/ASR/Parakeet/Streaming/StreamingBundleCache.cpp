/*
 * Decides whether a streaming model bundle can be used from disk or must be fetched, by checking
 * the unfinished-download marker and the presence of each required entry, and returns the bundle
 * folder either way.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingBundleCache.h"

#include <algorithm>
#include <system_error>

#include "speech/Shared/AppLogger.h"

namespace tessaro {

std::filesystem::path prepareStreamingBundle(Repo repo, const std::filesystem::path& root,
                                             const std::vector<std::string>& entries, const AppLogger& logger,
                                             const std::string& modelsName,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
    const std::filesystem::path folder = root / repo.folderName();
    // An empty entries list reduces the check to whether the last download finished. The
    // error_code overload makes an unreadable path count as absent instead of throwing, so it
    // leads to a download.
    const bool isCached = !DownloadUtils::isDownloadUnfinished(folder) &&
                          std::all_of(entries.begin(), entries.end(), [&](const std::string& entry) {
                              std::error_code error;
                              return std::filesystem::exists(folder / entry, error);
                          });
    if (isCached) {
        logger.info("Using cached " + modelsName + " models at " + folder.string());
    } else {
        logger.info("Downloading " + modelsName + " models to " + root.string() + "...");
        // The download targets root, and folder beneath it is returned after it without a further
        // check.
        DownloadUtils::downloadRepo(repo, root, std::nullopt, progressHandler);
    }
    return folder;
}

}  // namespace tessaro
