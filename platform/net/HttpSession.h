#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An HTTP(S) client session in the manner of the other platform's URL session: GET into memory
// and download into a file with byte progress, an idle time-out, an optional bearer token and
// explicitly configured proxies (never taken from the environment by the library).
namespace platform::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// The proxy used for https:// requests and the one used for http:// requests.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct HttpSessionConfiguration {
    ProxySettings proxies;
};

struct HttpRequest {
    std::string url;
    // Longest wait for the connection or for the next byte; the transfer itself may take longer.
    double timeoutSeconds = 60;
    // Sent as "Authorization: Bearer <token>" only over HTTPS or to a loopback host, and never to
    // another origin reached by a redirect.
    std::optional<std::string> bearerToken;
    // Largest body kept in memory by get(); a longer body fails the request.
    size_t maxBodyBytes = size_t{512} << 20;
};

struct HttpResponse {
    int statusCode = 0;
    std::string url;  // after redirects
    std::vector<uint8_t> body;
};

// A downloaded body in a temporary file named ".tessaro-download-XXXXXX"; the file is removed on
// destruction unless it was moved away (for instance renamed over its destination) before. While
// the object lives the file is locked, so that removeAbandonedDownloads leaves it alone.
class DownloadedFile {
public:
    ~DownloadedFile();
    DownloadedFile(DownloadedFile&& other) noexcept;
    DownloadedFile& operator=(DownloadedFile&& other) noexcept;
    DownloadedFile(const DownloadedFile&) = delete;
    DownloadedFile& operator=(const DownloadedFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Renames the file over the destination in one step; an existing destination is replaced
    // atomically and stays untouched when the rename fails (PlatformException).
    void moveTo(const std::filesystem::path& destination);

private:
    friend class HttpSession;
    DownloadedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // A new locked temporary file in the folder.
    static DownloadedFile createIn(const std::filesystem::path& folder);
    void discard() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
};

struct HttpDownload {
    int statusCode = 0;
    std::string url;  // after redirects
    DownloadedFile file;
};

// Removes the temporary files of downloads into `folder` that nobody writes any more (left by a
// process that ended during a transfer) and returns their paths. Never fails.
std::vector<std::filesystem::path> removeAbandonedDownloads(const std::filesystem::path& folder);

// Bytes of the body written so far and the expected total (-1 when unknown). Called on the
// thread that runs the transfer; an exception thrown from it ends the transfer and is rethrown.
using ByteProgressHandler = std::function<void(int64_t bytesWritten, int64_t bytesExpected)>;

// Transport failures (no connection, unknown host, time-out, malformed address, too many
// redirects, a body above the limit) throw platform::foundation::PlatformException in the domain
// "NSURLErrorDomain" with that platform's codes and descriptions. Any HTTP status is a response.
// A session is immutable: any thread may use it, and transfers run on the calling thread. A
// transfer of a cancelled task ends with platform::concurrency::CancellationError.
class HttpSession {
public:
    explicit HttpSession(HttpSessionConfiguration configuration = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const HttpSessionConfiguration& configuration() const noexcept;

    HttpResponse get(const HttpRequest& request) const;
    // Writes the body into a new temporary file inside `folder`, so that it can be renamed over a
    // destination in the same folder.
    HttpDownload download(const HttpRequest& request, const std::filesystem::path& folder,
                          const ByteProgressHandler& onProgress = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net
