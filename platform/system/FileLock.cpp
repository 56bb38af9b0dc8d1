/*
 * Wraps flock for exclusive, non-blocking advisory locks. tryLockFile works on any open descriptor
 * and is also used by the download code. FileLock opens or creates its file when constructed but
 * takes the lock only when tryLock is called, and holds it until the descriptor is closed.
 */
#include "platform/system/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/foundation/PlatformError.h"

namespace platform::system {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

bool tryLockFile(int fd, const std::filesystem::path& path) {
    // EWOULDBLOCK means another open file holds the lock. An interrupted call is retried, and any
    // other error throws.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throw PlatformException(PlatformError::posix("flock", errno, path));
    }
    return true;
}

FileLock::FileLock(const std::filesystem::path& path) : path_(path) {
    // Close-on-exec: a child process must not inherit (and so share) the lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw PlatformException(PlatformError::posix("open", errno, path));
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

bool FileLock::tryLock() { return tryLockFile(fd_, path_); }

}  // namespace platform::system
