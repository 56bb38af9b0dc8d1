#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

// What RegularFile::open throws for a path that names no regular file: its error is
// PlatformError::notRegularFile, and kind() says what the path names instead ("a named pipe
// (FIFO)").
class NotRegularFileException : public PlatformException {
public:
    NotRegularFileException(const std::filesystem::path& path, std::string kind)
        : PlatformException(PlatformError::notRegularFile(path, kind)), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// A regular file open for reading. Opening never waits: a named pipe, a device, a folder or a
// socket is refused, so no reader blocks on a pipe or reads a device that never ends. Move-only;
// one thread at a time.
class RegularFile {
public:
    // Throws PlatformException: "no such file", "no permission", the system's error, or
    // NotRegularFileException.
    static RegularFile open(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    int descriptor() const noexcept { return descriptor_; }
    // The size when the file was opened; it may change afterwards.
    uintmax_t sizeBytes() const noexcept { return sizeBytes_; }
    // Up to count bytes from the current position; 0 at the end. Throws PlatformException.
    size_t read(void* into, size_t count);
    // Exactly count bytes from offsetBytes; throws PlatformException ("corrupt file") when the file
    // ends before them, as when it shrank after opening.
    void readAt(uintmax_t offsetBytes, void* into, size_t count) const;

private:
    RegularFile(std::filesystem::path path, int descriptor, uintmax_t sizeBytes)
        : path_(std::move(path)), descriptor_(descriptor), sizeBytes_(sizeBytes) {}

    std::filesystem::path path_;
    int descriptor_ = -1;
    uintmax_t sizeBytes_ = 0;
};

// The whole regular file's bytes, of at most maxBytes. Throws PlatformException: as
// RegularFile::open, "too large" (naming the size and the bound), and "corrupt file" when it
// shrinks while being read.
std::string readFileContents(const std::filesystem::path& path, size_t maxBytes);

// Creates the folder and any missing parents; an existing folder is fine. Throws
// PlatformException ("mkdir") when it cannot.
void createDirectories(const std::filesystem::path& folder);

}  // namespace platform::foundation
