/*
 * Performs HTTP GETs through libcurl, sending the body either into a memory buffer or into a
 * locked temporary file, and turns transport failures into the other platform's error codes and
 * texts. get and download each build a BodySink and pass it to Impl::perform. perform drives one
 * easy handle through the redirects itself and sets the options again for each hop, so the bearer
 * token reaches only the original origin. Two libcurl callbacks share a TransferState with
 * perform: onBody feeds the sink, and onTransferInfo checks for cancellation and reports progress.
 * Both only record a failure there, and perform throws it after easyPerform returns.
 * DownloadedFile and removeAbandonedDownloads cooperate through an exclusive flock: a live
 * download holds the lock on its temporary file, so the cleanup removes only files whose lock it
 * can take.
 */
#include "platform/net/HttpSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/CurlLibrary.h"
#include "platform/net/Url.h"
#include "platform/system/FileLock.h"

namespace platform::net {

using foundation::PlatformError;
using foundation::PlatformException;

namespace {

constexpr const char* urlErrorDomain = "NSURLErrorDomain";
// perform runs hops 0 through 16, which is the original request plus 16 followed redirects. A 17th
// redirect response ends with the too-many-redirects error.
constexpr int maxRedirects = 16;
// createIn and removeAbandonedDownloads must agree on this prefix, because the cleanup looks only
// at names that start with it.
constexpr std::string_view downloadFilePrefix = ".tessaro-download-";

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curlLibrary().easyCleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curlLibrary().slistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

[[noreturn]] void throwUrlError(int64_t code, std::string description) {
    throw PlatformException(PlatformError::make(urlErrorDomain, code, std::move(description)));
}

// The other platform's codes and texts for the failures a client meets most.
[[noreturn]] void throwTransportError(CURLcode code, const char* detail) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: throwUrlError(-1001, "The request timed out.");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throwUrlError(-1003, "A server with the specified hostname could not be found.");
        case CURLE_COULDNT_CONNECT: throwUrlError(-1004, "Could not connect to the server.");
        case CURLE_URL_MALFORMAT: throwUrlError(-1000, "bad URL");
        case CURLE_UNSUPPORTED_PROTOCOL: throwUrlError(-1002, "unsupported URL");
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: throwUrlError(-1005, "The network connection was lost.");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            throwUrlError(-1200, "An SSL error has occurred and a secure connection to the server cannot be made.");
        default: break;
    }
    // A code not listed above falls back to -1 with libcurl's own text. That text is the error
    // buffer's detail when the transfer filled it, and otherwise the generic message for the code.
    std::string text = "An unknown error occurred. (";
    text += (detail != nullptr && *detail != '\0') ? detail : curlLibrary().easyStrerror(code);
    text += ")";
    throwUrlError(-1, std::move(text));
}

// Only these statuses are followed. For example, 300 and 304 reach the caller as ordinary
// responses.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int effectivePort(const UrlParts& parts) {
    if (parts.port) return *parts.port;
    return parts.scheme == "https" ? 443 : 80;
}

// Hosts are compared without regard to case. Schemes are compared exactly, which works because
// parseUrl already lowers them.
bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    std::string hostA = a.host;
    std::string hostB = b.host;
    auto lower = [](std::string& s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    lower(hostA);
    lower(hostB);
    return a.scheme == b.scheme && hostA == hostB && effectivePort(a) == effectivePort(b);
}

std::string proxyText(const ProxyEndpoint& proxy) {
    const bool isIPv6 = proxy.host.find(':') != std::string::npos;
    return "http://" + (isIPv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

// Where a transfer's body goes.
class BodySink {
public:
    virtual ~BodySink() = default;
    // False when the bytes cannot be taken; the transfer then fails with `failure()`.
    virtual bool write(const char* data, size_t size) = 0;
    // Only read after write has returned false. It describes that failure so perform can throw it.
    virtual PlatformError failure() const = 0;
};

class MemorySink final : public BodySink {
public:
    explicit MemorySink(size_t limit) : limit_(limit) {}
    bool write(const char* data, size_t size) override {
        // write never lets body grow beyond limit_, so the subtraction cannot wrap, and comparing
        // this way avoids overflowing body.size() + size. With a limit of 10 and 8 bytes held, a
        // 3-byte chunk is refused and the request fails with -1103.
        if (size > limit_ - body.size()) return false;
        body.insert(body.end(), data, data + size);
        return true;
    }
    PlatformError failure() const override {
        return PlatformError::make(urlErrorDomain, -1103, "resource exceeds maximum size");
    }
    std::vector<uint8_t> body;

private:
    size_t limit_;
};

class FileSink final : public BodySink {
public:
    FileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    // Loops because write may accept only part of the buffer. EINTR retries the remaining bytes.
    // Any other error is kept in errno_ for failure().
    bool write(const char* data, size_t size) override {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                errno_ = errno;
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }
    PlatformError failure() const override { return PlatformError::posix("write", errno_, path_); }

private:
    int fd_;
    std::filesystem::path path_;
    int errno_ = 0;
};

// Shared through the user-data pointers by perform and both callbacks, and reused across hops. An
// exception must not cross libcurl's C frames, so the callbacks only set sinkFailed or
// callbackError and return a value that aborts the transfer.
struct TransferState {
    CURL* handle = nullptr;
    BodySink* sink = nullptr;
    const ByteProgressHandler* onProgress = nullptr;
    bool sinkFailed = false;
    std::exception_ptr callbackError;
    // The highest byte count already passed to the handler. Callbacks that bring no new bytes are
    // therefore not reported again.
    curl_off_t lastReported = 0;

    // Inside the callbacks this gives the status of the hop in progress, which is how a redirect's
    // body is told apart from the final one.
    long status() const {
        long code = 0;
        curlLibrary().easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// libcurl ends the transfer with a write error when the return value differs from the byte count,
// and returning 0 does that. perform checks sinkFailed before the curl code, so the sink's own
// error is the one reported.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    if (isRedirect(state->status())) return bytes;  // a redirect's own body is dropped
    if (!state->sink->write(data, bytes)) {
        state->sinkFailed = true;
        return 0;
    }
    return bytes;
}

int onTransferInfo(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransferState*>(user);
    // Checked on every progress tick, which libcurl also delivers while no data arrives. A nonzero
    // return makes libcurl abort the transfer.
    if (concurrency::isCancelled()) {
        state->callbackError = std::make_exception_ptr(concurrency::CancellationError());
        return 1;
    }
    if (state->onProgress == nullptr || !*state->onProgress) return 0;
    // Only growth is reported, and nothing is reported while a redirect's body is being skipped.
    if (downloadNow <= state->lastReported || isRedirect(state->status())) return 0;
    state->lastReported = downloadNow;
    // A total of 0 means libcurl does not yet know the length, and the handler receives -1
    // instead. An exception from the handler is stored rather than thrown, so it does not cross
    // libcurl's frames.
    try {
        (*state->onProgress)(static_cast<int64_t>(downloadNow), downloadTotal > 0 ? downloadTotal : -1);
    } catch (...) {
        state->callbackError = std::current_exception();
        return 1;
    }
    return 0;
}

struct TransferResult {
    int statusCode = 0;
    std::string url;
};

// Whether the open file is still the one at the path (not removed or replaced since it was opened).
bool isStillAt(int fd, const std::filesystem::path& path) {
    // lstat is used rather than stat, so a symlink placed at the path does not count as the file.
    // Both device and inode must match. A path that no longer exists makes lstat fail, and the
    // answer is false.
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

struct HttpSession::Impl {
    HttpSessionConfiguration configuration;

    // Called once per hop on the same easy handle, so every hop-dependent option (URL, proxy,
    // headers) is set again each time. headers is reset first, so a token list from an earlier hop
    // never survives into a hop where sendToken is false.
    void setOptions(CURL* handle, const HttpRequest& request, const std::string& url, const UrlParts& target,
                    bool sendToken, TransferState& state, char* errorBuffer, HeaderList& headers) const {
        const auto setopt = curlLibrary().easySetopt;
        // Rounds up and never goes below one second: 0.2 gives 1, and 2.5 gives 3.
        const long timeoutSeconds = std::max(1L, static_cast<long>(std::ceil(request.timeoutSeconds)));
        setopt(handle, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its time-outs, since transfers run on whatever
        // thread calls.
        setopt(handle, CURLOPT_NOSIGNAL, 1L);
        setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        // perform follows redirects itself, so each hop gets its own origin check before the token
        // is attached.
        setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        setopt(handle, CURLOPT_HTTPGET, 1L);
        setopt(handle, CURLOPT_USERAGENT, "Tessaro");
        setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
        // The time-out bounds waiting, not the whole transfer: large files may take long.
        setopt(handle, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
        // Together with LOW_SPEED_TIME, a rate below 1 byte per second for timeoutSeconds aborts
        // the transfer with a time-out. This is what bounds the wait for the next byte.
        setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        setopt(handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
        setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
        setopt(handle, CURLOPT_WRITEDATA, &state);
        // libcurl leaves progress callbacks off by default. Here they carry both the progress
        // reports and the cancellation checks.
        setopt(handle, CURLOPT_NOPROGRESS, 0L);
        setopt(handle, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        setopt(handle, CURLOPT_XFERINFODATA, &state);

        // Proxies come from the configuration only; an empty text also stops the library from
        // reading proxy variables itself. Loopback hosts are always reached directly.
        const std::optional<ProxyEndpoint>& proxy =
            target.scheme == "https" ? configuration.proxies.https : configuration.proxies.http;
        const std::string proxyValue = proxy && !isLoopbackHost(target.host) ? proxyText(*proxy) : "";
        setopt(handle, CURLOPT_PROXY, proxyValue.c_str());
        setopt(handle, CURLOPT_NOPROXY, "");

        headers.reset();
        if (sendToken && request.bearerToken) {
            const std::string header = "Authorization: Bearer " + *request.bearerToken;
            headers.reset(curlLibrary().slistAppend(nullptr, header.c_str()));
            // slistAppend returns null when it cannot allocate.
            if (!headers) throwUrlError(-1, "An unknown error occurred. (out of memory)");
        }
        // A null list clears any header list set on an earlier hop.
        setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    }

    // Each hop sets the options, runs one blocking transfer, and then either returns a
    // non-redirect status or follows the Location. The checks run in a fixed order: callback
    // exceptions, then the sink's failure, then the libcurl code. An aborted callback or sink also
    // makes easyPerform return an error code, and that code would otherwise hide the real cause.
    TransferResult perform(const HttpRequest& request, BodySink& sink, const ByteProgressHandler* onProgress) const {
        concurrency::checkCancellation();
        if (request.bearerToken && request.bearerToken->find_first_of("\r\n", 0) != std::string::npos) {
            // A line break would let the token add headers of its own.
            throwUrlError(-1000, "bad URL request: the bearer token contains a line break");
        }
        // A NUL would cut the header short once libcurl reads it as a C string.
        if (request.bearerToken && request.bearerToken->find('\0') != std::string::npos) {
            throwUrlError(-1000, "bad URL request: the bearer token contains a NUL character");
        }
        const std::optional<UrlParts> origin = parseUrl(request.url);
        if (!origin) throwUrlError(-1000, "bad URL");

        const CurlLibrary& curl = curlLibrary();
        EasyHandle handle(curl.easyInit());
        if (!handle) throwUrlError(-1, "An unknown error occurred. (no transfer handle)");
        TransferState state;
        state.handle = handle.get();
        state.sink = &sink;
        state.onProgress = onProgress;
        HeaderList headers;
        // libcurl writes a detail text here when a transfer fails. It is cleared before each hop,
        // so an older message is never reported for a new error.
        char errorBuffer[CURL_ERROR_SIZE];

        std::string url = request.url;
        std::optional<UrlParts> target = origin;
        for (int hop = 0; hop <= maxRedirects; ++hop) {
            if (target->scheme != "http" && target->scheme != "https") throwUrlError(-1002, "unsupported URL");
            const bool sendToken =
                sameOrigin(*target, *origin) && (target->scheme == "https" || isLoopbackHost(target->host));
            errorBuffer[0] = '\0';
            setOptions(handle.get(), request, url, *target, sendToken, state, errorBuffer, headers);
            const CURLcode code = curl.easyPerform(handle.get());
            if (state.callbackError) std::rethrow_exception(state.callbackError);
            if (state.sinkFailed) throw PlatformException(sink.failure());
            if (code != CURLE_OK) throwTransportError(code, errorBuffer);

            const long status = state.status();
            char* location = nullptr;
            // libcurl gives the Location already resolved to an absolute URL, or null when the
            // response has none.
            curl.easyGetinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
            // A redirect status without a Location is returned to the caller as it is.
            if (!isRedirect(status) || location == nullptr) return {static_cast<int>(status), url};
            url = location;
            target = parseUrl(url);
            if (!target) throwUrlError(-1000, "bad URL");
        }
        throwUrlError(-1007, "too many HTTP redirects");
    }
};

// mkostemp creates a new file with a unique name. The lock is then taken, and isStillAt confirms
// that no cleanup removed the file between creation and locking. A failed attempt's object is
// destroyed at the end of the iteration, which unlinks and closes it. After eight lost races the
// error reported is EWOULDBLOCK.
DownloadedFile DownloadedFile::createIn(const std::filesystem::path& folder) {
    // Another process may take a new file for abandoned between its creation and its lock, and
    // remove it; a few more tries make another.
    for (int attempt = 1;; ++attempt) {
        std::string pattern = (folder / (std::string(downloadFilePrefix) + "XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) throw PlatformException(PlatformError::posix("mkstemp", errno, folder));
        DownloadedFile file(std::filesystem::path(pattern), fd);
        if (system::tryLockFile(fd, file.path_) && isStillAt(fd, file.path_)) {
            // mkstemp makes the file private; the finished file is an ordinary readable one.
            ::fchmod(fd, 0644);
            return file;
        }
        if (attempt == 8) throw PlatformException(PlatformError::posix("flock", EWOULDBLOCK, file.path_));
    }
}

// Repeat calls do nothing more: after the first call, path_ is empty and fd_ is -1, so both steps
// are skipped.
void DownloadedFile::discard() noexcept {
    // Removed while still locked, so that nobody takes it for abandoned in between.
    if (!path_.empty()) ::unlink(path_.c_str());
    // Closing the descriptor drops the flock taken in createIn.
    if (fd_ >= 0) ::close(fd_);
    path_.clear();
    fd_ = -1;
}

DownloadedFile::~DownloadedFile() { discard(); }

// The moved-from object keeps an empty path and -1, so its destructor does nothing.
DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

// This object's own file is unlinked and closed before the other's is taken over.
DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// rename replaces the destination atomically only within one file system, which is why download
// creates the file in the caller's folder. On success path_ is cleared first, so discard only
// closes the descriptor and does not unlink the moved file. On failure the object still owns its
// temporary file.
void DownloadedFile::moveTo(const std::filesystem::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        throw PlatformException(PlatformError::posix("rename", errno, destination));
    }
    path_.clear();
    discard();
}

// An error on the directory itself ends the scan quietly and keeps what was removed so far. A
// download between its mkostemp and its lock can lose its file here. createIn notices this with
// isStillAt and tries again.
std::vector<std::filesystem::path> removeAbandonedDownloads(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (!path.filename().string().starts_with(downloadFilePrefix)) continue;
        // O_NOFOLLOW skips symlinks. O_NONBLOCK keeps open from hanging on a FIFO, which the
        // S_ISREG check then rejects.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        try {
            // A live download holds its file's lock; the lock of an ended process is gone.
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && system::tryLockFile(fd, path) &&
                isStillAt(fd, path) && ::unlink(path.c_str()) == 0) {
                removed.push_back(path);
            }
        } catch (const PlatformException&) {
            // A file that cannot be locked is left alone.
        }
        ::close(fd);
    }
    return removed;
}

HttpSession::HttpSession(HttpSessionConfiguration configuration) : impl_(std::make_unique<Impl>()) {
    impl_->configuration = std::move(configuration);
}

HttpSession::~HttpSession() = default;

const HttpSessionConfiguration& HttpSession::configuration() const noexcept { return impl_->configuration; }

// No progress handler is passed. The memory sink's limit comes from request.maxBodyBytes.
HttpResponse HttpSession::get(const HttpRequest& request) const {
    MemorySink sink(request.maxBodyBytes);
    const TransferResult result = impl_->perform(request, sink, nullptr);
    return {result.statusCode, result.url, std::move(sink.body)};
}

HttpDownload HttpSession::download(const HttpRequest& request, const std::filesystem::path& folder,
                                   const ByteProgressHandler& onProgress) const {
    // The file is created and locked before any network traffic, so a folder error fails early. If
    // perform throws, downloaded is destroyed during unwinding and its file removed.
    DownloadedFile downloaded = DownloadedFile::createIn(folder);
    FileSink sink(downloaded.fd_, downloaded.path());
    // An empty handler is passed as null, so onTransferInfo skips reporting entirely.
    const TransferResult result = impl_->perform(request, sink, onProgress ? &onProgress : nullptr);
    return {result.statusCode, result.url, std::move(downloaded)};
}

}  // namespace platform::net
