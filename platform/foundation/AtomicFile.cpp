#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

void writeFileAtomically(const std::filesystem::path& path, const void* data, size_t size) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw PlatformException(PlatformError::posix("mkstemp", errno, path));

    const auto fail = [&](const char* operation) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw PlatformException(PlatformError::posix(operation, saved, path));
    };
    const auto* bytes = static_cast<const char*>(data);
    for (size_t left = size; left > 0;) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    // mkstemp makes the file private; the result is an ordinary readable file.
    if (::fchmod(fd, 0644) != 0) fail("fchmod");
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        throw PlatformException(PlatformError::posix("close", saved, path));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        throw PlatformException(PlatformError::posix("rename", saved, path));
    }
}

}  // namespace platform::foundation
