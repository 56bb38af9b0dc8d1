/*
 * Builds PlatformError values for failed file reads and system calls, each one a domain, a numeric
 * code, an optional path and a ready-made description. The file factories all use the cocoa domain
 * with their matching fileRead code and carry the path. posix uses the errno value itself as the
 * code and keeps a path only when given one. make carries no path at all.
 */
#include "platform/foundation/PlatformError.h"

#include <cstring>
#include <string>

namespace platform::foundation {

namespace {

// Only the last component of the path is shown, so a message names the file and not its folders.
std::string quotedName(const std::filesystem::path& path) {
    return "\xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D";
}

}  // namespace

PlatformError PlatformError::noSuchFile(const std::filesystem::path& path) {
    return {cocoaDomain, fileReadNoSuchFile, path,
            "The file " + quotedName(path) + " couldn\xE2\x80\x99t be opened because there is no such file."};
}

PlatformError PlatformError::noPermission(const std::filesystem::path& path) {
    return {cocoaDomain, fileReadNoPermission, path,
            "The file " + quotedName(path) +
                " couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have permission to view it."};
}

// Unlike the other file messages, this one also appends the full path after the quoted file name.
PlatformError PlatformError::notRegularFile(const std::filesystem::path& path, const std::string& kind) {
    return {cocoaDomain, fileReadUnknown, path,
            "The file " + quotedName(path) + " couldn\xE2\x80\x99t be opened because it is " + kind +
                ", not a regular file: " + path.string()};
}

PlatformError PlatformError::tooLarge(const std::filesystem::path& path, uintmax_t sizeBytes, uintmax_t maxBytes) {
    return {cocoaDomain, fileReadTooLarge, path,
            "The file " + quotedName(path) + " couldn\xE2\x80\x99t be opened because it is too large: " +
                std::to_string(sizeBytes) + " bytes, at most " + std::to_string(maxBytes) + " are read."};
}

PlatformError PlatformError::corruptFile(const std::filesystem::path& path) {
    return {cocoaDomain, fileReadCorruptFile, path,
            "The file " + quotedName(path) +
                " couldn\xE2\x80\x99t be opened because it isn\xE2\x80\x99t in the correct format."};
}

PlatformError PlatformError::posix(const std::string& operation, int errnoValue,
                                   std::optional<std::filesystem::path> path) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(errnoValue, buffer, sizeof buffer);
    // The errno value becomes the code unchanged; the message is prefixed with the operation so
    // the failing call can be identified.
    return {posixDomain, errnoValue, std::move(path), operation + ": " + message};
}

// The path is always left empty here, whatever the description mentions.
PlatformError PlatformError::make(std::string domain, int64_t code, std::string description) {
    return {std::move(domain), code, std::nullopt, std::move(description)};
}

}  // namespace platform::foundation
