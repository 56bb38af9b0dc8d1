#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/net/HttpSession.h"
#include "speech/Repo.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// The model download and load service: lists repositories of the model repository service,
// fetches their missing files into the local cache with progress, and loads bundles. A namespace
// of static operations; every operation may be called from any thread.
class DownloadUtils {
public:
    struct DownloadPhase {
        enum class Case { listing, downloading, compiling };
        Case kind = Case::listing;
        int completedFiles = 0;  // downloading only
        int totalFiles = 0;      // downloading only
        std::string modelName;   // compiling only

        static DownloadPhase listing() { return {}; }
        static DownloadPhase downloading(int completedFiles, int totalFiles) {
            return {Case::downloading, completedFiles, totalFiles, {}};
        }
        static DownloadPhase compiling(std::string modelName) { return {Case::compiling, 0, 0, std::move(modelName)}; }
        friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
    };

    struct DownloadProgress {
        double fractionCompleted = 0;  // 0.0 to 1.0 over the whole operation
        DownloadPhase phase;
        friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
    };

    // May be called from any thread, including the thread of a running transfer.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    struct DownloadConfig {
        double timeout = 1800;  // seconds
        static DownloadConfig defaultConfig() { return {}; }
    };

    class HuggingFaceDownloadError : public Error {
    public:
        enum class Case { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse };

        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying);
        static HuggingFaceDownloadError modelNotFound(std::string path);
        static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
        static HuggingFaceDownloadError invalidResponse();

        Case kind() const noexcept { return kind_; }
        int statusCode() const noexcept { return statusCode_; }              // rateLimited
        const std::string& message() const noexcept { return message_; }    // rateLimited
        const std::string& path() const noexcept { return path_; }          // downloadFailed, modelNotFound, html
        const std::string& snippet() const noexcept { return snippet_; }    // htmlErrorResponse
        const std::exception_ptr& underlying() const noexcept { return underlying_; }  // downloadFailed

    private:
        HuggingFaceDownloadError(Case kind, std::string description);
        Case kind_;
        int statusCode_ = 0;
        std::string message_;
        std::string path_;
        std::string snippet_;
        std::exception_ptr underlying_;
    };

    // Fetches every missing file of the bundles the repository requires into
    // directory / repo.folderName(); on return every required name is present.
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ProgressHandler& progressHandler = {});
    // True when a download into repoFolder (directory / repo.folderName()) began and did not
    // finish: a bundle there may lack some of its files.
    static bool isDownloadUnfinished(const std::filesystem::path& repoFolder);
    // The lock of one folder of the model caches, held by whoever fills or replaces it: one per
    // folder in the process, made on first use. While another caller holds it, `onWait` is called
    // once and the wait goes on; a cancelled wait throws CancellationError.
    static std::unique_lock<std::timed_mutex> lockCacheFolder(const std::filesystem::path& folder,
                                                              const std::function<void()>& onWait = {});

    // Fetches every file under one folder of the remote repository into destination / its full
    // listed path.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                     const std::filesystem::path& destination,
                                     const ProgressHandler& progressHandler = {});

    // One authorized GET; the status is not examined.
    static platform::net::HttpResponse fetchWithAuth(const std::string& url);

    // Up to maxAttempts GETs (at least 1), waiting minBackoffSeconds × 2^(attempt − 1) after each
    // failed one; returns the first successful body.
    static std::vector<uint8_t> fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                     int maxAttempts, double minBackoffSeconds);

    // The package's download session, made once with the proxies of ModelRegistry.
    static const platform::net::HttpSession& sharedSession();

    // Makes the repository's required bundles present in directory / repo.folderName()
    // (downloading it when any is missing), then checks and loads each named bundle, reporting
    // progress. When that fails, the repository folder is deleted and everything is tried once
    // more; the second failure is thrown. Loads of one repository folder run one at a time, so a
    // second caller waits and then finds the bundles present. Cancellation is thrown at once,
    // without the retry.
    static std::map<std::string, platform::ml::Model> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progressHandler = {});

    // Removes directory / repo.folderName(); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    // Removes both model caches; never fails.
    static void clearAllModelCaches();
};

}  // namespace tessaro
