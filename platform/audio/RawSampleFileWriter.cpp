/*
 * Owns one POSIX file descriptor for a raw float sample file. createExclusive opens it, write
 * appends to it, and synchronizeAndClose or the destructor releases it. An fd_ of -1 marks a
 * writer that is closed or moved from: write and synchronizeAndClose reject it with EBADF, and
 * closeQuietly skips it.
 */
#include "platform/audio/RawSampleFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::audio {

using foundation::PlatformError;
using foundation::PlatformException;

RawSampleFileWriter RawSampleFileWriter::createExclusive(const std::filesystem::path& path) {
    // O_EXCL with O_CREAT fails when the path exists, and O_NOFOLLOW fails on a symbolic link. The
    // umask can narrow the owner-only mode further.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) throw PlatformException(PlatformError::posix("open", errno, path));
    return RawSampleFileWriter(fd, path);
}

RawSampleFileWriter::RawSampleFileWriter(RawSampleFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawSampleFileWriter& RawSampleFileWriter::operator=(RawSampleFileWriter&& other) noexcept {
    if (this != &other) {
        closeQuietly();
        // Leaving -1 in the source keeps its destructor from closing the descriptor now owned
        // here.
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RawSampleFileWriter::~RawSampleFileWriter() { closeQuietly(); }

void RawSampleFileWriter::closeQuietly() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawSampleFileWriter::write(const float* samples, size_t count) {
    if (fd_ < 0) throw PlatformException(PlatformError::posix("write", EBADF, path_));
    const auto* bytes = reinterpret_cast<const char*>(samples);
    size_t left = count * sizeof(float);
    while (left > 0) {
        // write may accept fewer bytes than asked or be interrupted by a signal. The loop resumes
        // after the written part and retries on EINTR.
        const ssize_t written = ::write(fd_, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw PlatformException(PlatformError::posix("write", errno, path_));
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

void RawSampleFileWriter::synchronizeAndClose() {
    if (fd_ < 0) throw PlatformException(PlatformError::posix("close", EBADF, path_));
    // On fsync failure the descriptor stays open, and the destructor closes it.
    if (::fsync(fd_) != 0) throw PlatformException(PlatformError::posix("fsync", errno, path_));
    const int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error, so it is not closed twice.
    if (::close(fd) != 0) throw PlatformException(PlatformError::posix("close", errno, path_));
}

}  // namespace platform::audio
