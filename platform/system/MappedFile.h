#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::foundation {
class RegularFile;
}

namespace platform::system {

// A whole file mapped read-only into memory. The bytes stay valid while the object lives;
// moving transfers the mapping.
class MappedFile {
public:
    // Maps the file itself: its pages are shared with the file, so the file must not be cut
    // short while mapped. Throws PlatformException when it is no regular file (see
    // foundation::RegularFile) or cannot be mapped. An empty file maps to no bytes.
    static MappedFile open(const std::filesystem::path& path);
    // Maps a private copy of the file's bytes as they are now, held in sealed memory that no one
    // can change or shrink: the bytes stay readable whatever happens to the file later. Holes of
    // a sparse file stay unallocated. Throws PlatformException ("corrupt file" when the file
    // changes size while being copied). Moves the file's read position.
    static MappedFile snapshot(foundation::RegularFile& file);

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
