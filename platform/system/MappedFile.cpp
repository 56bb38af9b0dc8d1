/*
 * Maps files read-only with mmap, either directly or through a sealed in-memory copy made with
 * memfd_create. snapshot copies only the data stretches of the file into a memfd of the same size,
 * checks that the file size did not change meanwhile, seals the memfd and maps it; the descriptor
 * closes on return while the mapping keeps its memory. Moves hand the mapping over and leave the
 * source empty, so each mapping is unmapped once.
 */
#include "platform/system/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"

namespace platform::system {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;
using platform::foundation::RegularFile;

namespace {

// Maps size bytes of the descriptor read-only; the mapping keeps what it maps alive.
void* mapReadOnly(int descriptor, size_t size, const std::filesystem::path& path) {
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (data == MAP_FAILED) throw PlatformException(PlatformError::posix("mmap", errno, path));
    return data;
}

struct SnapshotDescriptor {
    // Closed on every exit from snapshot, throws included.
    int fd = -1;
    ~SnapshotDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies [offset, end) of the file into the same place of the snapshot.
void copyRange(const RegularFile& file, int snapshot, off_t offset, off_t end, std::vector<char>& buffer) {
    while (offset < end) {
        const size_t count = static_cast<size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
        file.readAt(static_cast<uintmax_t>(offset), buffer.data(), count);
        // pwrite may write less than asked or be interrupted; the loop retries until the whole
        // chunk sits at the same offset in the snapshot.
        for (size_t written = 0; written < count;) {
            const ssize_t put = ::pwrite(snapshot, buffer.data() + written, count - written,
                                         offset + static_cast<off_t>(written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw PlatformException(PlatformError::posix("write", errno, file.path()));
            written += static_cast<size_t>(put);
        }
        offset += static_cast<off_t>(count);
    }
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const RegularFile file = RegularFile::open(path);
    const auto size = static_cast<size_t>(file.sizeBytes());
    // mmap rejects a zero length, so an empty file gets no mapping at all.
    if (size == 0) return MappedFile(nullptr, 0);
    return MappedFile(mapReadOnly(file.descriptor(), size, path), size);
}

MappedFile MappedFile::snapshot(RegularFile& file) {
    const auto size = static_cast<off_t>(file.sizeBytes());
    if (size == 0) return MappedFile(nullptr, 0);
    SnapshotDescriptor snapshot;
    snapshot.fd = memfd_create("snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (snapshot.fd < 0) throw PlatformException(PlatformError::posix("memfd_create", errno, file.path()));
    // The full size is set up front, leaving the snapshot all hole until stretches are copied in.
    if (ftruncate(snapshot.fd, size) != 0) throw PlatformException(PlatformError::posix("ftruncate", errno, file.path()));
    std::vector<char> buffer(size_t{1} << 20);
    // Only the stretches that hold data are copied; holes read as zeros from the snapshot too.
    for (off_t offset = 0; offset < size;) {
        const off_t data = lseek(file.descriptor(), offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
        if (data < 0) {  // no hole support: copy the rest as it is
            copyRange(file, snapshot.fd, offset, size, buffer);
            break;
        }
        const off_t hole = lseek(file.descriptor(), data, SEEK_HOLE);
        // Clamped to the size read at the start in case the file grew. Example: 10 MiB with data
        // in [0, 1 MiB) and [8, 10 MiB) copies just those two; SEEK_DATA from 1 MiB jumps to 8
        // MiB.
        const off_t end = std::min(hole < 0 ? size : hole, size);
        copyRange(file, snapshot.fd, data, end, buffer);
        // data + 1 keeps the loop moving when the stretch found is empty.
        offset = std::max(end, data + 1);
    }
    struct stat status {};
    // A size change during copying means the snapshot may mix old and new bytes, so it is reported
    // as a corrupt file.
    if (fstat(file.descriptor(), &status) != 0 || status.st_size != size) {
        throw PlatformException(PlatformError::corruptFile(file.path()));
    }
    // Sealed only after the copy: from here on nothing can write, grow or shrink the memfd, or
    // remove the seals.
    if (fcntl(snapshot.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw PlatformException(PlatformError::posix("fcntl", errno, file.path()));
    }
    return MappedFile(mapReadOnly(snapshot.fd, static_cast<size_t>(size), file.path()), static_cast<size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), sizeBytes_(std::exchange(other.sizeBytes_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The self check keeps release from unmapping the mapping about to be taken.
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
    // Rounded down since madvise needs a page-aligned address. Example with 4096-byte pages:
    // offset 5000, size 100 gives begin 4096 and end 5100, and madvise rounds the length up to
    // cover bytes 4096 to 8191.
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
