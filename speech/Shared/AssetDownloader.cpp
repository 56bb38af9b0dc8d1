/*
 * Fetches one asset over HTTP unless it is already present. ensure creates the destination's
 * folder and issues one request through the given session, throwing Error for any status outside
 * 200 to 299. It then hands the result to the descriptor's writer (a body held in memory) or mover
 * (a downloaded temporary file). The two default strategies write the bytes atomically or rename
 * the downloaded file over the destination.
 */
#include "speech/Shared/AssetDownloader.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PlatformError.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

// The message carries both the status and the description: status 404 for "voice" gives
// "Unexpected response (status 404) while downloading voice".
AssetDownloader::Error::Error(std::string description, int statusCode)
    : tessaro::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                     description),
      assetDescription_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

void AssetDownloader::defaultDataWriter(const std::vector<uint8_t>& body, const fs::path& destination) {
    platform::foundation::writeFileAtomically(destination, body.data(), body.size());
}

void AssetDownloader::defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
    if (std::rename(temporaryFile.c_str(), destination.c_str()) != 0) {
        throw PlatformException(PlatformError::posix("rename", errno, destination));
    }
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::HttpSession& session,
                                 const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // symlink_status, not status, so a dangling link still counts as present. A failed lookup sets
    // error and leaves exists false, so the download goes ahead; create_directories below clears
    // error again on success.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, error))) return destination;

    // A bare file name has no parent, so its folder is the current directory, which is also where
    // a file-mode download is written.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    fs::create_directories(folder, error);
    if (error) throw PlatformException(PlatformError::posix("mkdir", error.value(), folder));

    logger.info("Downloading " + descriptor.description + "\xE2\x80\xA6");
    platform::net::HttpRequest request;
    request.url = descriptor.remoteURL;
    const auto checkStatus = [&](int status) {
        if (status < 200 || status > 299) throw Error::invalidResponse(descriptor.description, status);
    };
    const TransferMode& mode = descriptor.transferMode;
    if (mode.kind == TransferMode::Case::data) {
        const platform::net::HttpResponse response = session.get(request);
        checkStatus(response.statusCode);
        mode.writer(response.body, destination);
    } else {
        // The temporary file lands in the destination's own folder, so the mover's rename never
        // crosses file systems.
        platform::net::HttpDownload download = session.download(request, folder);
        checkStatus(download.statusCode);
        mode.mover(download.file.path(), destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

}  // namespace tessaro
