#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/foundation/PlatformError.h"
#include "platform/system/SecureRandom.h"

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int maxLinkHops = 40;
constexpr int maxNameAttempts = 16;

// The file a write to `path` lands in: a symbolic link at the end of the path is followed (its
// folder, not the link's, holds the temporary file), a dangling one to where it points.
fs::path resolvedTarget(const fs::path& path) {
    fs::path target = path;
    for (int hop = 0;; ++hop) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(target, error);
        if (error || !fs::is_symlink(status)) return target;
        if (hop == maxLinkHops) throw PlatformException(PlatformError::posix("open", ELOOP, path));
        const fs::path next = fs::read_symlink(target, error);
        if (error) throw PlatformException(PlatformError::posix("readlink", error.value(), path));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

void checkFolder(const fs::path& folder, const fs::path& path) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        const int saved = errno;
        if (saved == ENOENT) {
            throw PlatformException(PlatformError{PlatformError::cocoaDomain, PlatformError::fileReadNoSuchFile, path,
                                                  "Cannot write " + path.string() + ": the folder " +
                                                      folder.string() + " does not exist."});
        }
        throw PlatformException(PlatformError::posix("stat", saved, path));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw PlatformException(PlatformError{PlatformError::posixDomain, ENOTDIR, path,
                                              "Cannot write " + path.string() + ": " + folder.string() +
                                                  " is not a folder."});
    }
}

// Removes the temporary file of a write that failed at `operation` (closing it first unless
// `descriptor` is -1) and throws that step's error, naming `path`.
[[noreturn]] void discardTemporary(int descriptor, const fs::path& temporary, const char* operation,
                                   const fs::path& path) {
    const int saved = errno;
    if (descriptor >= 0) ::close(descriptor);
    ::unlink(temporary.c_str());
    throw PlatformException(PlatformError::posix(operation, saved, path));
}

}  // namespace

fs::path temporarySiblingPath(const fs::path& path) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    fs::path candidate;
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
        unsigned char random[12];
        platform::system::fillSecureRandom(random, sizeof random);
        std::string suffix;
        for (const unsigned char byte : random) suffix += letters[byte % (sizeof letters - 1)];
        candidate = folderOf(path) / ("." + path.filename().string() + "." + suffix);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) break;
    }
    return candidate;
}

void checkFolderOfFileExists(const fs::path& path) { checkFolder(folderOf(resolvedTarget(path)), path); }

namespace detail {

TemporaryFile createTemporaryFileFor(const fs::path& path) {
    TemporaryFile file;
    file.target = resolvedTarget(path);
    checkFolder(folderOf(file.target), path);
    struct stat existing {};
    const bool replacesFile = ::stat(file.target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    // A new file is created with 0666 so the kernel applies the umask (and a default ACL) as for
    // any new file. Over an existing file the temporary starts private, then takes the file's
    // group, the kept mode and the file's owner, where this user may give group and owner (as an
    // in-place edit keeps them), all before any byte is in it. Where the group cannot be kept its
    // bits are cleared: they would grant the writer's own group what the file kept from it. So no
    // one reads the new contents who could not read the old, and set-id bits are not carried to
    // new contents. O_EXCL keeps a name taken since it was chosen from being written through.
    file.temporary = temporarySiblingPath(file.target);
    file.descriptor =
        ::open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacesFile ? 0600 : 0666);
    if (file.descriptor < 0) throw PlatformException(PlatformError::posix("open", errno, path));
    if (!replacesFile) return file;
    const auto fail = [&](const char* operation) {
        discardTemporary(file.descriptor, file.temporary, operation, path);
    };
    // The owner goes last: once it is given away only a process that may override ownership could
    // still set the mode.
    mode_t mode = existing.st_mode & 0777;
    if (::fchown(file.descriptor, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        struct stat made {};
        if (::fstat(file.descriptor, &made) != 0) fail("fstat");
        if (made.st_gid != existing.st_gid) mode &= ~mode_t{070};
    }
    if (::fchmod(file.descriptor, mode) != 0) fail("fchmod");
    if (existing.st_uid != ::geteuid()) (void)::fchown(file.descriptor, existing.st_uid, static_cast<gid_t>(-1));
    return file;
}

void syncFolderHolding(const fs::path& item, const fs::path& path) {
    const int folder = ::open(folderOf(item).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        if (errno == EACCES) return;
        throw PlatformException(PlatformError::posix("open", errno, path));
    }
    const int synced = ::fsync(folder);
    const int saved = errno;
    ::close(folder);
    if (synced != 0) throw PlatformException(PlatformError::posix("fsync", saved, path));
}

}  // namespace detail

void writeFileAtomically(const fs::path& path, const void* data, size_t size) {
    const detail::TemporaryFile file = detail::createTemporaryFileFor(path);
    const int fd = file.descriptor;
    const auto fail = [&](const char* operation) { discardTemporary(fd, file.temporary, operation, path); };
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
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) discardTemporary(-1, file.temporary, "close", path);
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
        discardTemporary(-1, file.temporary, "rename", path);
    }
    detail::syncFolderHolding(file.target, path);
}

}  // namespace platform::foundation
