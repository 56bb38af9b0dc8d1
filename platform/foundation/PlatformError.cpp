#include "platform/foundation/PlatformError.h"

#include <cstring>

namespace platform::foundation {

namespace {

std::string quotedName(const std::filesystem::path& path) {
    return "\xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D";
}

}  // namespace

PlatformError PlatformError::noSuchFile(const std::filesystem::path& path) {
    return {cocoaDomain, fileReadNoSuchFile, path,
            "The file " + quotedName(path) + " couldn\xE2\x80\x99t be opened because there is no such file."};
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
    return {posixDomain, errnoValue, std::move(path), operation + ": " + message};
}

PlatformError PlatformError::make(std::string domain, int64_t code, std::string description) {
    return {std::move(domain), code, std::nullopt, std::move(description)};
}

}  // namespace platform::foundation
