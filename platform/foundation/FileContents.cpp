/*
 * Opens regular files for reading and creates folders. RegularFile::open opens without waiting,
 * checks the type on the descriptor with fstat and records the size. read and readAt then use that
 * descriptor, and readFileContents combines open, a size bound and one readAt of the recorded
 * size. Failures become PlatformException naming the path. Each descriptor belongs to one
 * RegularFile at a time and is closed by the one that holds it last.
 */
#include "platform/foundation/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

namespace {

// Called only for a mode that S_ISREG refused; the last return covers any type not listed.
const char* nonRegularKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

[[noreturn]] void throwOpenFailure(const std::filesystem::path& path, int error) {
    // ENOTDIR means some part of the path is not a folder, so it is also reported as no such file.
    if (error == ENOENT || error == ENOTDIR) throw PlatformException(PlatformError::noSuchFile(path));
    if (error == EACCES || error == EPERM) throw PlatformException(PlatformError::noPermission(path));
    throw PlatformException(PlatformError::posix("open", error, path));
}

}  // namespace

RegularFile RegularFile::open(const std::filesystem::path& path) {
    // Non-blocking, so that opening a named pipe without a writer returns at once; the type is
    // then checked on the descriptor itself, which no rename can swap afterwards.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) throwOpenFailure(path, errno);
    // Made before fstat, so that a throw from either check below closes the descriptor in the
    // destructor.
    RegularFile file(path, descriptor, 0);
    struct stat status {};
    if (fstat(descriptor, &status) != 0) throw PlatformException(PlatformError::posix("fstat", errno, path));
    if (!S_ISREG(status.st_mode)) throw NotRegularFileException(path, nonRegularKind(status.st_mode));
    file.sizeBytes_ = static_cast<uintmax_t>(status.st_size);
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      sizeBytes_(std::exchange(other.sizeBytes_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken, so it is not leaked.
        if (descriptor_ >= 0) ::close(descriptor_);
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        sizeBytes_ = std::exchange(other.sizeBytes_, 0);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) ::close(descriptor_);  // nothing was written, so a failed close loses nothing
}

size_t RegularFile::read(void* into, size_t count) {
    for (;;) {
        const ssize_t got = ::read(descriptor_, into, count);
        // A short count is not an error; 0 means end of file, and only EINTR is retried.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw PlatformException(PlatformError::posix("read", errno, path_));
    }
}

void RegularFile::readAt(uintmax_t offsetBytes, void* into, size_t count) const {
    auto* bytes = static_cast<char*>(into);
    // Loops over short reads: 10 bytes at offset 4 read as 6 then 4 advance the offset to 10, then
    // 14. A count of 0 reads nothing, so an empty file gives an empty string.
    while (count > 0) {
        const ssize_t got = ::pread(descriptor_, bytes, count, static_cast<off_t>(offsetBytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PlatformException(PlatformError::posix("read", errno, path_));
        // The file ended before all count bytes.
        if (got == 0) throw PlatformException(PlatformError::corruptFile(path_));
        bytes += got;
        offsetBytes += static_cast<uintmax_t>(got);
        count -= static_cast<size_t>(got);
    }
}

std::string readFileContents(const std::filesystem::path& path, size_t maxBytes) {
    const RegularFile file = RegularFile::open(path);
    const uintmax_t size = file.sizeBytes();
    // Checked against the size recorded at open, before any memory is reserved for it.
    if (size > maxBytes) throw PlatformException(PlatformError::tooLarge(path, size, maxBytes));
    std::string contents(static_cast<size_t>(size), '\0');
    // Reads exactly the recorded size, so bytes added after opening are left out.
    file.readAt(0, contents.data(), contents.size());
    return contents;
}

void createDirectories(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing.
    std::filesystem::create_directories(folder, error);
    if (error) throw PlatformException(PlatformError::posix("mkdir", error.value(), folder));
}

}  // namespace platform::foundation
