#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::system {

// A whole file mapped read-only into memory. The bytes stay valid while the object lives;
// moving transfers the mapping.
class MappedFile {
public:
    // Throws PlatformException when the file cannot be opened or mapped. An empty file maps to
    // no bytes.
    static MappedFile open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const void* data() const noexcept { return data_; }
    size_t sizeBytes() const noexcept { return sizeBytes_; }

    // Drops the pages of [offsetBytes, offsetBytes + sizeBytes), rounded out to whole pages, from
    // the process's resident memory; the bytes stay readable and come back from the file when
    // read again. For readers done with a stretch of a large file. Any thread may call it.
    void releasePages(size_t offsetBytes, size_t sizeBytes) const noexcept;

private:
    MappedFile(void* data, size_t sizeBytes) : data_(data), sizeBytes_(sizeBytes) {}
    void release() noexcept;

    void* data_ = nullptr;
    size_t sizeBytes_ = 0;
};

}  // namespace platform::system
