/*
 * Downloads model repositories from the Hugging Face service into a local cache folder, then loads
 * the compiled model bundles in them. RepositoryListing asks the service's tree API for one folder
 * at a time, checks every entry path, and collects the selected files. downloadRepo and
 * downloadSubdirectory then fetch each of those files through fetchListedFile, reporting progress
 * fractions as they go. loadModels serializes work on a repository folder with an in-process mutex
 * and a lock file, runs loadModelsOnce, and after any failure other than cancellation deletes the
 * folder and tries once more. A hidden ".incomplete" file beside the folder marks a download that
 * has not finished, so the next load resumes it.
 */
#include "speech/DownloadUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/TextFormat.h"
#include "platform/net/Url.h"
#include "platform/system/Environment.h"
#include "platform/system/FileLock.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/ModelRegistry.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/SystemInfo.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::foundation::PlatformError;
using platform::foundation::PlatformException;
using Phase = DownloadUtils::DownloadPhase;
using DownloadError = DownloadUtils::HuggingFaceDownloadError;

namespace {

// Listings are small JSON documents; anything larger is refused before it is parsed.
constexpr size_t maxListingBytes = size_t{16} << 20;
// Deeper folder nesting than any repository has.
constexpr int maxListingDepth = 32;

// A function-local static, so the logger is built once, on first use, and that construction is
// thread-safe.
const AppLogger& downloadLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// The variables are checked in this order and the first one that is set wins, so HF_TOKEN
// overrides the other two. They are read again on every request.
std::optional<std::string> huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = platform::system::environmentValue(name)) return value;
    }
    return std::nullopt;
}

// Every request made in this file goes through here, so each one carries the default timeout and,
// when a token is found, a bearer token.
platform::net::HttpRequest makeRequest(const std::string& url) {
    platform::net::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = DownloadUtils::DownloadConfig::defaultConfig().timeout;
    request.bearerToken = huggingFaceToken();
    return request;
}

// 429 (too many requests) and 503 (service unavailable) are both treated as rate limits. Callers
// check this before the general status test, so these codes raise rateLimited rather than a
// generic failure.
bool isRateLimited(int status) { return status == 429 || status == 503; }

// Strips any user:password part from the URL, so credentials never reach a log line.
std::string addressForLog(const std::string& url) { return platform::net::removingUserInfo(url); }

// Runs one transfer. Transport failures keep their fixed texts ("Could not connect to the
// server."), so the log line names the address.
template <typename Transfer>
auto transferLogged(const std::string& url, Transfer&& transfer) {
    // Only PlatformException is logged here; any other exception passes through without a log
    // line. The bare rethrow keeps the original exception type for the caller.
    try {
        return transfer();
    } catch (const PlatformException& failure) {
        downloadLogger().warning(std::string("Request to ") + addressForLog(url) + " failed: " + failure.what());
        throw;
    }
}

platform::net::HttpResponse getLogged(const platform::net::HttpRequest& request) {
    return transferLogged(request.url, [&] { return DownloadUtils::sharedSession().get(request); });
}

// Clamps the sum at INT64_MAX instead of wrapping, so byte counters never turn negative. For
// example, max + 1 gives max. The callers only add non-negative sizes.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// MARK: File system

bool existsAnything(const fs::path& path) {
    // symlink_status does not follow links, so a dangling link counts as present. An error yields
    // an unknown status, which counts as absent.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

[[noreturn]] void throwFileError(const char* operation, const std::error_code& error, const fs::path& path) {
    throw PlatformException(PlatformError::posix(operation, error.value(), path));
}

// A hidden file of the repository folder's name and the suffix, beside the folder: it outlives
// the folder's deletion.
fs::path besideFolder(const fs::path& repoFolder, const char* suffix) {
    // For example, folder /cache/repo with suffix ".incomplete" gives /cache/.repo.incomplete.
    return repoFolder.parent_path() / ("." + repoFolder.filename().string() + suffix);
}

void createEmptyFile(const fs::path& path) {
    // O_NOFOLLOW refuses a symlink as the last path component, so nothing is written through a
    // link. O_TRUNC empties a file that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw PlatformException(PlatformError::posix("open", errno, path));
    ::close(fd);
}

// Creates `target` inside `root` (which exists), replacing any file or link that stands where a
// folder of the path should be. Nothing outside `root` is touched.
void createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    // Walks the components of `target` relative to `root` one by one. Existing folders are kept.
    // At the first missing component, the rest of the path is created in one call. Anything else
    // found in the way is removed and replaced by a folder.
    fs::path current = root;
    for (const fs::path& component : target.lexically_relative(root)) {
        if (component.empty() || component == ".") continue;
        current /= component;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(current, error);
        // Because symlink_status is used, a link to a folder is not followed. It counts as
        // blocking and is replaced.
        if (fs::is_directory(status)) continue;
        if (!fs::exists(status)) {
            platform::foundation::createDirectories(target);
            return;
        }
        downloadLogger().warning("Removing file blocking directory creation: " + current.string());
        // remove returns false without an error when nothing was there. Only a real error throws.
        if (!fs::remove(current, error) && error) throwFileError("remove", error, current);
        fs::create_directory(current, error);
        if (error) throwFileError("mkdir", error, current);
    }
}

// MARK: Listing

bool isValidUtf8(std::string_view text) {
    // Checks bytes by hand so that invalid bodies are left to the JSON parser and never reach the
    // HTML test.
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3, 11110xxx gives 4. A stray continuation byte or a byte from 0xF8 up gives 0,
        // which is invalid.
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Keeps only the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        uint32_t codePoint = length == 1 ? byte : byte & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Rejects overlong forms. For example, C0 80 decodes to 0, which is below the two-byte
        // minimum 0x80. The check also rejects values above U+10FFFF and the surrogate range.
        const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < minimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, size_t count) {
    // Each step moves past one lead byte and any continuation bytes after it. For "é!" (C3 A9 21)
    // with count 1, end stops at 2 and the result is "é".
    size_t end = 0;
    for (size_t taken = 0; end < text.size() && taken < count; ++taken) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

// An HTML page where JSON was expected (an error or rate-limit page of the service).
void validateJSONResponse(const std::vector<uint8_t>& body, const std::string& path) {
    // Bodies that are invalid UTF-8, empty, or only whitespace pass through, for the JSON parser
    // to reject. The snippet is the first 100 characters of the trimmed text.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!isValidUtf8(text)) return;
    const char* space = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return;
    // find_last_not_of cannot be npos here, because `first` found a non-space byte.
    const std::string_view trimmed = text.substr(first, text.find_last_not_of(space) - first + 1);
    // Searched without a lower-cased copy: listings may be large.
    constexpr std::string_view doctype = "<!doctype html";
    // Only the body byte is lower-cased, because the pattern is already lower case, so the match
    // ignores case.
    const auto sameLetter = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    if (trimmed.front() == '<' ||
        std::search(trimmed.begin(), trimmed.end(), doctype.begin(), doctype.end(), sameLetter) != trimmed.end()) {
        throw DownloadError::htmlErrorResponse(path, prefixCharacters(trimmed, 100));
    }
}

// A path named by the service must be relative and plain: no empty, "." or ".." segment, no NUL.
bool isSafeRelativePath(std::string_view path) {
    // Examples: "a/b" passes, while "/a", "a//b", "a/" (empty last segment), "./a" and "a/../b"
    // fail.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        // When no slash remains, substr(start, npos) takes the rest of the path as the last
        // segment.
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// substr clamps to the text's size, so a prefix longer than the text compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct ListedFile {
    std::string path;
    // A negative size from the listing also stays negative here, and callers treat it like no
    // size.
    int64_t size = -1;  // -1 when the listing gives none
};

struct ListingEntry {
    std::string path;
    bool isDirectory = false;
};

// Lists a folder of a repository and, depth first, the folders the selection enters.
class RepositoryListing {
public:
    using Selection = std::function<bool(const ListingEntry&)>;

    // A rate limit names the folder whose listing met it when namesListedFolder.
    RepositoryListing(Repo repo, Selection select, bool namesListedFolder, bool rootWithoutSlash)
        : repo_(repo),
          select_(std::move(select)),
          namesListedFolder_(namesListedFolder),
          rootWithoutSlash_(rootWithoutSlash) {}

    // Resets state so one object can run more than once. Seeding visited_ with the start folder
    // makes an entry that names it again fail as "listed twice". The files come out in listing
    // order, depth first.
    std::vector<ListedFile> run(const std::string& path) {
        files_.clear();
        visited_ = {path};
        list(path, 0);
        return std::move(files_);
    }

private:
    // Lists one folder, then recurses into each selected subfolder before going on to the next
    // entry. The response status is tested only for rate limits; any other body must still pass
    // the HTML and JSON checks.
    void list(const std::string& path, int depth) {
        // For example, "" with rootWithoutSlash_ gives "tree/main", "" without it gives
        // "tree/main/", and "a" gives "tree/main/a".
        const std::string listingPath = path.empty() && rootWithoutSlash_ ? "tree/main" : "tree/main/" + path;
        platform::net::HttpRequest request = makeRequest(ModelRegistry::apiModels(repo_.remotePath(), listingPath));
        request.maxBodyBytes = maxListingBytes;
        const platform::net::HttpResponse response = getLogged(request);
        const std::string source = addressForLog(request.url) + " (HTTP " + std::to_string(response.statusCode) + ")";
        // The error text is fixed; the log line says what was refused and why.
        const auto refuse = [&](const std::string& why) {
            downloadLogger().warning("Invalid listing from " + source + ": " + why);
            return DownloadError::invalidResponse();
        };
        if (isRateLimited(response.statusCode)) {
            downloadLogger().warning("Rate limited while listing " + source);
            const std::string message = "Rate limited while listing files";
            // When namesListedFolder_ is set, the message names the folder, for example "Rate
            // limited while listing files in a/b".
            throw DownloadError::rateLimited(response.statusCode, namesListedFolder_ ? message + " in " + path : message);
        }
        // The root folder is shown as "/" in the error.
        validateJSONResponse(response.body, path.empty() ? "/" : path);
        Json json;
        // A parse failure is logged and rethrown as the parser's own error, not turned into
        // invalidResponse.
        try {
            json = platform::foundation::readJson(
                std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
        } catch (const platform::foundation::JsonError& error) {
            downloadLogger().warning("Invalid listing from " + source + ": " + error.what());
            throw;
        }
        if (!json.is_array()) throw refuse("not a list of entries");
        // Every entry is checked before any is used, so one bad entry refuses the whole listing
        // before any recursion.
        for (size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_object()) throw refuse("entry " + std::to_string(i) + " is not an object");
        }
        for (const Json& object : json) {
            const auto pathValue = object.find("path");
            const auto typeValue = object.find("type");
            // Entries without a string path and string type are skipped silently, as are types
            // other than directory and file.
            if (pathValue == object.end() || typeValue == object.end() || !pathValue->is_string() ||
                !typeValue->is_string()) {
                continue;
            }
            const std::string& type = typeValue->get_ref<const std::string&>();
            if (type != "directory" && type != "file") continue;
            ListingEntry entry{pathValue->get<std::string>(), type == "directory"};
            // dump() quotes and escapes the path, so odd characters stay readable in the log.
            const std::string named = "entry " + Json(entry.path).dump();
            // Paths choose where files are written: they must be plain and lie in the listed folder.
            if (!isSafeRelativePath(entry.path)) throw refuse(named + " is not a plain relative path");
            // For example, entries of folder "a" must start with "a/". At the root, any plain path
            // is accepted.
            if (!path.empty() && !startsWith(entry.path, path + "/")) {
                throw refuse(named + " lies outside the listed folder " + Json(path).dump());
            }
            if (!select_(entry)) continue;
            if (entry.isDirectory) {
                // Depth is 0 for the start folder. Entering a folder that would make depth 33 is
                // refused.
                if (depth + 1 > maxListingDepth) {
                    throw refuse(named + " nests deeper than " + std::to_string(maxListingDepth) + " folders");
                }
                // A folder already visited is refused, so a listing that repeats itself cannot
                // loop forever.
                if (!visited_.insert(entry.path).second) throw refuse(named + " is listed twice");
                list(entry.path, depth + 1);
            } else {
                files_.push_back({entry.path, sizeOf(object)});
            }
        }
    }

    // Returns -1 for a missing or non-integer size, and for an unsigned value that int64_t cannot
    // hold. Any other integer is returned as it is.
    static int64_t sizeOf(const Json& object) {
        const auto size = object.find("size");
        if (size == object.end() || !size->is_number_integer()) return -1;
        if (size->is_number_unsigned() && size->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            return -1;
        }
        return size->get<int64_t>();
    }

    Repo repo_;
    Selection select_;
    bool namesListedFolder_;
    bool rootWithoutSlash_;
    std::vector<ListedFile> files_;
    std::set<std::string> visited_;
};

// What downloadRepo lists and fetches: the folders and files of the required bundles, and the
// small side files of the repository.
RepositoryListing::Selection repoSelection(const std::optional<std::string>& subPath,
                                           const std::vector<std::string>& prefixes) {
    // Folders are entered when they are subPath or lie under it, when they lie on the way to or
    // inside a required prefix, or in every case when there is neither subPath nor prefix. For
    // example, with prefix "Enc.mlmodelc/" and no subPath, the folder "Enc.mlmodelc" is entered,
    // "vocab.txt" is taken for its suffix, and "Other.mlmodelc/x.bin" is skipped.
    return [subPath, prefixes](const ListingEntry& entry) {
        const std::string& p = entry.path;
        const bool underPrefix = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& x) {
            // The second test lets a folder that is an ancestor of a prefix be entered. For
            // example, "v2" is entered for the prefix "v2/Enc.mlmodelc/".
            return startsWith(p, x) || (entry.isDirectory && startsWith(x, p + "/"));
        });
        if (entry.isDirectory) {
            if (subPath && (p == *subPath || startsWith(p, *subPath + "/"))) return true;
            return (!subPath && prefixes.empty()) || underPrefix;
        }
        if (subPath) {
            return startsWith(p, *subPath + "/") &&
                   (endsWith(p, ".json") || endsWith(p, ".model") || endsWith(p, ".bin") || prefixes.empty() ||
                    underPrefix);
        }
        // Without subPath, .json and .txt files are taken at any depth, even outside the required
        // bundles.
        return prefixes.empty() || underPrefix || endsWith(p, ".json") || endsWith(p, ".txt");
    };
}

// Removes what downloads of an ended process left in a folder, before the first download into it.
class AbandonedDownloadCleaner {
public:
    // Each folder is cleaned only once per cleaner object, so each download run cleans a folder
    // before its first fetch and never during later fetches.
    void prepare(const fs::path& folder) {
        if (!cleaned_.insert(folder).second) return;
        for (const auto& path : platform::net::removeAbandonedDownloads(folder)) {
            downloadLogger().info("Removed an abandoned partial download: " + path.string());
        }
    }

private:
    std::set<fs::path> cleaned_;
};

// Fetches one listed file and renames it into place; the destination's folder exists. A file
// whose size differs from the listed one is a failed download (a body cut short without a
// length); a listing without sizes cannot tell.
void fetchListedFile(Repo repo, const ListedFile& file, const fs::path& destination,
                     const platform::net::ByteProgressHandler& onBytes, AbandonedDownloadCleaner& cleaner) {
    // The path is percent-encoded so that spaces or other reserved characters in file names
    // survive inside the URL.
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(file.path));
    // The download is written into the destination's own folder, which is why that folder is
    // cleaned first.
    cleaner.prepare(destination.parent_path());
    platform::net::HttpDownload download = transferLogged(url, [&] {
        return DownloadUtils::sharedSession().download(makeRequest(url), destination.parent_path(), onBytes);
    });
    const auto warn = [&](const std::string& description) {
        downloadLogger().warning("Download of " + addressForLog(url) + " (HTTP " + std::to_string(download.statusCode) +
                         ") failed: " + description);
    };
    // This test comes before the 2xx test, because 503 would otherwise fail as an ordinary HTTP
    // error.
    if (isRateLimited(download.statusCode)) {
        warn("rate limited");
        throw DownloadError::rateLimited(download.statusCode, "Rate limited while downloading " + file.path);
    }
    // Any other status outside 200–299 becomes downloadFailed, wrapping an "HTTP"-domain error
    // whose code is the status.
    if (download.statusCode < 200 || download.statusCode > 299) {
        const PlatformError httpError = PlatformError::make(
            "HTTP", download.statusCode,
            "The operation couldn\xE2\x80\x99t be completed. (HTTP error " + std::to_string(download.statusCode) + ".)");
        warn(httpError.description);
        throw DownloadError::downloadFailed(file.path, std::make_exception_ptr(PlatformException(httpError)));
    }
    // For example, a listing size of 1000 with 998 bytes received is refused as a corrupt file. A
    // negative size skips the check.
    if (file.size >= 0) {
        std::error_code error;
        const uintmax_t received = fs::file_size(download.file.path(), error);
        if (error) throwFileError("stat", error, download.file.path());
        if (received != static_cast<uintmax_t>(file.size)) {
            const PlatformError sizeError{PlatformError::cocoaDomain, PlatformError::fileReadCorruptFile, destination,
                                          "Received " + std::to_string(received) + " bytes, but the listing gives " +
                                              std::to_string(file.size) + "."};
            warn(sizeError.description);
            throw DownloadError::downloadFailed(file.path, std::make_exception_ptr(PlatformException(sizeError)));
        }
    }
    // One rename replaces whatever stands there; a failed move keeps it.
    download.file.moveTo(destination);
}

// Does nothing when no handler is set.
void report(const DownloadUtils::ProgressHandler& handler, double fraction, Phase phase) {
    if (handler) handler({fraction, std::move(phase)});
}

}  // namespace

// MARK: Errors

DownloadError::HuggingFaceDownloadError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

// The description carries a fixed prefix, while message_ keeps the caller's text without it.
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

// The description includes describeError of the underlying failure; the failure itself is kept for
// callers to inspect.
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + describeError(underlying));
    error.path_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError error(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                     " (rate limit or server issue): " + snippet);
    error.path_ = std::move(path);
    error.snippet_ = std::move(snippet);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

// MARK: Session and requests

const platform::net::HttpSession& DownloadUtils::sharedSession() {
    // One session serves the whole process. It is built on first use, using the proxy settings
    // from ModelRegistry, or default settings when there are none.
    static const platform::net::HttpSession session(
        platform::net::HttpSessionConfiguration{ModelRegistry::configureProxySettings().value_or(
            platform::net::ProxySettings{})});
    return session;
}

// Makes a single attempt and does not check the status; the caller reads it from the response.
platform::net::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url) {
    return getLogged(makeRequest(url));
}

std::vector<uint8_t> DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                         int maxAttempts, double minBackoffSeconds) {
    // The `!(x >= 0)` form also rejects NaN.
    if (maxAttempts < 1) throw std::invalid_argument("fetchHuggingFaceFile needs at least one attempt");
    if (!(minBackoffSeconds >= 0)) throw std::invalid_argument("fetchHuggingFaceFile needs a non-negative back-off");
    const platform::net::HttpRequest request = makeRequest(url);
    // Every failure except cancellation is retried, including unexpected statuses. The wait before
    // each retry is minBackoffSeconds × 2^(attempt−1). For example, with 1 s and 3 attempts it
    // waits 1 s, then 2 s, and the third failure is rethrown. Exceptions not derived from
    // std::exception leave at once.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            platform::net::HttpResponse response = getLogged(request);
            if (response.statusCode >= 200 && response.statusCode <= 299) return std::move(response.body);
            if (isRateLimited(response.statusCode)) {
                throw DownloadError::rateLimited(response.statusCode, "HTTP " + std::to_string(response.statusCode));
            }
            downloadLogger().warning("Unexpected HTTP " + std::to_string(response.statusCode) + " from " +
                             addressForLog(request.url));
            throw DownloadError::invalidResponse();
        } catch (const platform::concurrency::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (attempt >= maxAttempts) std::rethrow_exception(failure);
        const double delaySeconds = minBackoffSeconds * std::pow(2.0, attempt - 1);
        downloadLogger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                         " failed: " + describeError(failure) + ". Retrying in " +
                         platform::foundation::formatC("%.1f", delaySeconds) + "s.");
        platform::concurrency::sleepFor(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delaySeconds)));
    }
}

// MARK: Downloads

bool DownloadUtils::isDownloadUnfinished(const fs::path& repoFolder) {
    // Also true when only a dangling link stands at the marker's path.
    return existsAnything(besideFolder(repoFolder, ".incomplete"));
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler) {
    downloadLogger().info("Downloading " + repo.folderName() + " from HuggingFace...");
    const fs::path repoFolder = directory / repo.folderName();
    platform::foundation::createDirectories(repoFolder);
    // Removed once every file is in place, so that a load after a failed or killed download
    // fetches what is missing even when all bundles are present.
    const fs::path incompleteMarker = besideFolder(repoFolder, ".incomplete");
    // The marker is created before the listing, so any failure or kill from here on leaves it in
    // place for the next load to see.
    createEmptyFile(incompleteMarker);

    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> prefixes;
    // For example, subPath "v2" and name "Enc.mlmodelc" give "v2/Enc.mlmodelc/".
    for (const auto& name : required) prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    report(progressHandler, 0.0, Phase::listing());
    // Rate-limit messages here do not name a folder, and the root is listed as "tree/main".
    RepositoryListing listing(repo, repoSelection(subPath, prefixes), false, true);
    const std::vector<ListedFile> files = listing.run(subPath.value_or(""));
    downloadLogger().info("Found " + std::to_string(files.size()) + " files to download");

    int64_t byteTotal = 0;
    // Files without a known size count as 0, so byteTotal may fall short of the real total or be
    // 0.
    for (const auto& file : files) byteTotal = saturatingAdd(byteTotal, std::max<int64_t>(file.size, 0));
    int64_t bytesDone = 0;
    const int n = static_cast<int>(files.size());
    AbandonedDownloadCleaner cleaner;

    for (int i = 0; i < n; ++i) {
        const ListedFile& file = files[static_cast<size_t>(i)];
        const std::string localPath =
            subPath && startsWith(file.path, *subPath + "/") ? file.path.substr(subPath->size() + 1) : file.path;
        const fs::path destination = repoFolder / localPath;
        // Anything already at the path is kept without checking its size or content, but its bytes
        // still count toward progress.
        if (existsAnything(destination)) {
            bytesDone = saturatingAdd(bytesDone, std::max<int64_t>(file.size, 0));
            continue;
        }
        // Only folders inside repoFolder are created or replaced.
        createDirectoryRobustly(destination.parent_path(), repoFolder);
        // Empty files are made locally with no request. This skips the progress report and the log
        // line for that file.
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        platform::net::ByteProgressHandler onBytes;
        if (progressHandler && byteTotal >= 1) {
            // The download takes up the first half of progress. bytesBefore is captured by value
            // because bytesDone changes later. For example, with a total of 1000, 400 bytes
            // already done and 200 written, the fraction is 600 × 0.5 / 1000 = 0.3.
            onBytes = [&, bytesBefore = bytesDone, i](int64_t written, int64_t) {
                const double fraction =
                    std::min(static_cast<double>(saturatingAdd(bytesBefore, written)) * 0.5 / byteTotal, 0.5);
                progressHandler({fraction, Phase::downloading(i, n)});
            };
        }
        fetchListedFile(repo, file, destination, onBytes, cleaner);
        bytesDone = saturatingAdd(bytesDone, std::max<int64_t>(file.size, 0));

        if ((i + 1) % 10 == 0 || i == n - 1) {
            downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        }
        // Without known sizes, progress counts files instead. For example, after the second of 3
        // files it is 2 × 0.5 / 3 ≈ 0.33.
        const double fraction = byteTotal >= 1 ? static_cast<double>(bytesDone) * 0.5 / byteTotal
                                               : static_cast<double>(i + 1) * 0.5 / n;
        report(progressHandler, fraction, Phase::downloading(i + 1, n));
    }

    for (const auto& name : required) {
        // A missing bundle throws here and leaves the marker in place.
        if (!existsAnything(repoFolder / name)) throw DownloadError::modelNotFound(name);
    }
    std::error_code error;
    // A failed removal is ignored, so the folder stays marked unfinished and the next load runs
    // downloadRepo again.
    fs::remove(incompleteMarker, error);
    downloadLogger().info("Downloaded all required models for " + repo.folderName());
}

void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                         const ProgressHandler& progressHandler) {
    report(progressHandler, 0.0, Phase::listing());
    // Every entry is selected, rate-limit messages name the folder, and an empty subdirectory is
    // listed as "tree/main/".
    RepositoryListing listing(repo, [](const ListingEntry&) { return true; }, true, false);
    const std::vector<ListedFile> files = listing.run(subdirectory);
    const int n = static_cast<int>(files.size());
    downloadLogger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    // An empty listing reports 1.0 at once, since the loop will not run.
    report(progressHandler, n == 0 ? 1.0 : 0.0, Phase::downloading(0, n));
    AbandonedDownloadCleaner cleaner;

    for (int i = 0; i < n; ++i) {
        const ListedFile& file = files[static_cast<size_t>(i)];
        // file.path is the full repository path, so "a/b.bin" from subdirectory "a" lands at
        // destination/a/b.bin.
        const fs::path target = destination / file.path;
        const double fraction = static_cast<double>(i + 1) / n;
        if (existsAnything(target)) {
            report(progressHandler, fraction, Phase::downloading(i + 1, n));
            continue;
        }
        platform::foundation::createDirectories(target.parent_path());
        if (file.size == 0) {
            createEmptyFile(target);
        } else {
            // No byte progress is passed, so progress moves one file at a time.
            fetchListedFile(repo, file, target, {}, cleaner);
        }
        report(progressHandler, fraction, Phase::downloading(i + 1, n));
        if ((i + 1) % 5 == 0 || i == n - 1) {
            downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + subdirectory +
                          " files");
        }
    }
    downloadLogger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

// MARK: Loading

namespace {

[[noreturn]] void throwBundleError(int64_t code, const fs::path& path, std::string description) {
    // Bundle errors use the Cocoa domain with file-read codes.
    throw PlatformException(PlatformError{PlatformError::cocoaDomain, code, path, std::move(description)});
}

constexpr std::chrono::milliseconds lockPollInterval{50};

// One lock per cache folder, made on first use and kept for the process.
std::shared_ptr<std::timed_mutex> cacheFolderLock(const fs::path& folder) {
    static std::mutex registryMutex;
    static std::map<fs::path, std::shared_ptr<std::timed_mutex>> locks;
    std::error_code error;
    // Normalizing the path makes "x/../repo" and a link to the folder share one key. If that
    // fails, the lexical form is used instead.
    fs::path key = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (error) key = fs::absolute(folder).lexically_normal();
    std::lock_guard lock(registryMutex);
    auto& slot = locks[key];
    // Mutexes are never removed from the map, so the shared_ptr stays valid after the caller drops
    // its copy.
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    return slot;
}

// The same for other processes on this cache: a lock file beside the folder (inside, it would go
// with the folder in the delete-and-retry). Nothing when the lock file cannot be made, as in a
// read-only cache, which nobody can change either.
std::optional<platform::system::FileLock> lockAcrossProcesses(const fs::path& repoFolder) {
    // The lock file sits beside the folder, so deleting the folder in the retry does not take the
    // lock with it.
    const fs::path lockPath = besideFolder(repoFolder, ".lock");
    std::optional<platform::system::FileLock> lock;
    bool isHeld = false;
    try {
        platform::foundation::createDirectories(lockPath.parent_path());
        lock.emplace(lockPath);
        // One try first, so the wait is logged only when another process actually holds the lock.
        // After that it polls every 50 ms until the lock is held.
        isHeld = lock->tryLock();
    } catch (const PlatformException& failure) {
        downloadLogger().warning("Loading without a lock against other processes, " + lockPath.string() + ": " +
                         failure.what());
        return std::nullopt;
    }
    if (!isHeld) {
        downloadLogger().info("Waiting for another process using " + repoFolder.string());
        while (!lock->tryLock()) platform::concurrency::sleepFor(lockPollInterval);
    }
    return lock;
}

// Download takes progress from 0 to 0.5 and loading takes it from 0.5 to 1. Only modelNames are
// loaded, which need not be the same as the required names.
std::map<std::string, platform::ml::Model> loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                         const fs::path& directory,
                                                         platform::ml::ComputeUnits computeUnits,
                                                         const std::optional<std::string>& variant,
                                                         const DownloadUtils::ProgressHandler& progressHandler) {
    SystemInfo::logOnce(downloadLogger());
    platform::foundation::createDirectories(directory);
    const fs::path repoFolder = directory / repo.folderName();

    bool needsDownload = false;
    // Any missing required bundle triggers downloadRepo, which skips the files already present.
    for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) {
        if (!existsAnything(repoFolder / name)) {
            needsDownload = true;
            break;
        }
    }
    if (needsDownload) {
        downloadLogger().info("Models not found in cache at " + repoFolder.string());
        DownloadUtils::downloadRepo(repo, directory, variant, progressHandler);
    } else if (DownloadUtils::isDownloadUnfinished(repoFolder)) {
        // The bundles are there, but a side file (a vocabulary) may be missing.
        downloadLogger().info("The last download into " + repoFolder.string() + " did not finish");
        DownloadUtils::downloadRepo(repo, directory, variant, progressHandler);
    } else {
        downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
        // Jumps progress to the end of the download half.
        report(progressHandler, 0.5, Phase::downloading(0, 0));
    }

    const platform::ml::ModelConfiguration configuration =
        MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::map<std::string, platform::ml::Model> models;
    const size_t n = modelNames.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = modelNames[i];
        const fs::path bundle = repoFolder / name;
        std::error_code error;
        // fs::status follows links, so a link to a bundle folder is accepted. An error gives an
        // unknown status and is reported as no such file.
        const fs::file_status status = fs::status(bundle, error);
        if (!fs::exists(status)) {
            throwBundleError(PlatformError::fileReadNoSuchFile, bundle, "Model file not found: " + name);
        }
        if (!fs::is_directory(status)) {
            throwBundleError(PlatformError::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
        }
        // The bundle must contain coremldata.bin; without it, loading is refused as a corrupt
        // file.
        const fs::path marker = bundle / "coremldata.bin";
        if (!fs::exists(marker, error)) {
            downloadLogger().error("Missing coremldata.bin in " + name);
            throwBundleError(PlatformError::fileReadCorruptFile, marker, "Missing coremldata.bin in model: " + name);
        }
        // For example, with 4 models the third one (i = 2) reports 0.5 + 2 × 0.125 = 0.75 before
        // it loads.
        report(progressHandler, 0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(n), Phase::compiling(name));

        const auto start = std::chrono::steady_clock::now();
        platform::ml::Model model = platform::ml::Model::load(bundle, configuration);
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        // A name given twice is loaded twice and the last one is kept.
        models.insert_or_assign(name, std::move(model));
        downloadLogger().info("Compiled model " + name + " in " + platform::foundation::formatC("%.2f", elapsed.count()) +
                      " ms :: " + SystemInfo::summary());
    }
    report(progressHandler, 1.0, Phase::compiling(""));
    return models;
}

}  // namespace

std::unique_lock<std::timed_mutex> DownloadUtils::lockCacheFolder(const fs::path& folder,
                                                                 const std::function<void()>& onWait) {
    const std::shared_ptr<std::timed_mutex> mutex = cacheFolderLock(folder);
    // The fast path does not check cancellation, so callers check it after this returns.
    std::unique_lock lock(*mutex, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (onWait) onWait();
    while (!lock.try_lock_for(lockPollInterval)) platform::concurrency::checkCancellation();
    return lock;
}

std::map<std::string, platform::ml::Model> DownloadUtils::loadModels(Repo repo,
                                                                     const std::vector<std::string>& modelNames,
                                                                     const fs::path& directory,
                                                                     platform::ml::ComputeUnits computeUnits,
                                                                     const std::optional<std::string>& variant,
                                                                     const ProgressHandler& progressHandler) {
    SystemInfo::logOnce(downloadLogger());
    const fs::path repoFolder = directory / repo.folderName();
    // Two loads of one folder at once would delete it under each other in the retry. The first
    // load may download for a long time: a cancelled waiter leaves without the lock.
    const std::unique_lock serialized = lockCacheFolder(repoFolder);
    // The lock may have been taken only after a long wait, so cancellation is checked again before
    // doing any work.
    platform::concurrency::checkCancellation();
    // The process lock is held until this function returns, covering the retry as well.
    const std::optional<platform::system::FileLock> processLock = lockAcrossProcesses(repoFolder);
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
    } catch (const platform::concurrency::CancellationError&) {
        throw;  // a cancelled load says nothing about the cache
    } catch (...) {
        downloadLogger().warning("First load failed: " + describeError(std::current_exception()));
    }
    downloadLogger().info("Deleting cache and re-downloading\xE2\x80\xA6");
    std::error_code error;
    // symlink_status does not follow a link, and remove_all removes a link at repoFolder itself,
    // not what it points to.
    if (fs::exists(fs::symlink_status(repoFolder, error))) {
        fs::remove_all(repoFolder, error);
        if (!error) {
            downloadLogger().info("Successfully deleted corrupted cache at " + repoFolder.string());
        } else {
            downloadLogger().warning("Failed to delete cache: " + PlatformError::posix("remove", error.value(), repoFolder).description);
            downloadLogger().info("Will attempt to overwrite during re-download");
        }
    }
    // A failure of this second attempt propagates; there is no third try.
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
}

// MARK: Caches

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    // Errors are ignored and no lock is taken. The marker and lock files beside the folder stay.
    fs::remove_all(directory / repo.folderName(), ignored);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ignored;
    // Removes both cache roots, ignoring any error, so a missing folder is not a failure.
    fs::remove_all(platform::system::applicationSupportDirectory() / "Tessaro" / "Models", ignored);
    fs::remove_all(platform::system::homeDirectory() / ".cache" / "tessaro" / "Models", ignored);
    downloadLogger().info("All model caches cleared");
}

}  // namespace tessaro
