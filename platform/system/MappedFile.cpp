#include "platform/system/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::system {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw PlatformException(PlatformError::noSuchFile(path));
        throw PlatformException(PlatformError::posix("open", errno, path));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw PlatformException(PlatformError::posix("fstat", error, path));
    }
    const auto size = static_cast<size_t>(info.st_size);
    if (size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);  // the mapping keeps the file alive
    if (data == MAP_FAILED) throw PlatformException(PlatformError::posix("mmap", error, path));
    return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), sizeBytes_(std::exchange(other.sizeBytes_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        sizeBytes_ = std::exchange(other.sizeBytes_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::releasePages(size_t offsetBytes, size_t sizeBytes) const noexcept {
    if (data_ == nullptr || offsetBytes >= sizeBytes_ || sizeBytes == 0) return;
    const auto pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t begin = offsetBytes / pageBytes * pageBytes;
    const size_t end = std::min(offsetBytes + std::min(sizeBytes, sizeBytes_ - offsetBytes), sizeBytes_);
    // Only advice: pages the kernel keeps cost memory, never correctness, so a failure is ignored.
    madvise(static_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) munmap(data_, sizeBytes_);
    data_ = nullptr;
    sizeBytes_ = 0;
}

}  // namespace platform::system
