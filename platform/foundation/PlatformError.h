#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

// The other platform's error object: a domain, a code, an optional file path and a description.
struct PlatformError {
    std::string domain;
    int64_t code = 0;
    std::optional<std::filesystem::path> path;
    std::string description;

    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";
    static constexpr int64_t fileReadNoSuchFile = 4;
    static constexpr int64_t fileReadUnknown = 256;
    static constexpr int64_t fileReadNoPermission = 257;
    static constexpr int64_t fileReadCorruptFile = 259;
    static constexpr int64_t fileReadTooLarge = 263;

    static PlatformError noSuchFile(const std::filesystem::path& path);
    static PlatformError noPermission(const std::filesystem::path& path);
    static PlatformError corruptFile(const std::filesystem::path& path);
    // A folder, named pipe, device or socket where a file's bytes were to be read; kind names it
    // ("a named pipe (FIFO)").
    static PlatformError notRegularFile(const std::filesystem::path& path, const std::string& kind);
    static PlatformError tooLarge(const std::filesystem::path& path, uintmax_t sizeBytes, uintmax_t maxBytes);
    // "operation: system message" for an errno value.
    static PlatformError posix(const std::string& operation, int errnoValue,
                               std::optional<std::filesystem::path> path = std::nullopt);
    // A generic error of the given domain and code with a free description.
    static PlatformError make(std::string domain, int64_t code, std::string description);
};

// Thrown wherever a platform operation fails; what() is the error's description.
class PlatformException : public std::exception {
public:
    explicit PlatformException(PlatformError error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return error_.description.c_str(); }
    const PlatformError& error() const noexcept { return error_; }

private:
    PlatformError error_;
};

}  // namespace platform::foundation
