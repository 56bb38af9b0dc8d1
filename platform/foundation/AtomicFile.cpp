#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
// Where Linux keeps a file's POSIX access ACL, in the form getxattr gives and setxattr takes.
constexpr const char* accessAclName = "system.posix_acl_access";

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

// Removes the temporary file of a write that failed at `operation`, closing `descriptor`, and
// throws that step's error, naming `path`. A temporary given to the replaced file's owner is taken
// back first: in a sticky folder only its owner could otherwise remove it.
[[noreturn]] void discardTemporary(int descriptor, const fs::path& temporary, const char* operation,
                                   const fs::path& path) {
    const int saved = errno;
    (void)::fchown(descriptor, ::geteuid(), static_cast<gid_t>(-1));
    ::close(descriptor);
    ::unlink(temporary.c_str());
    throw PlatformException(PlatformError::posix(operation, saved, path));
}

// The bits of the owning group's own entry in the access ACL of `file` (a 4-byte version, then
// 8-byte entries: little-endian tag, permissions, id); all bits when it has no ACL, its filesystem
// keeps none or it is gone.
mode_t ownGroupBitsOf(const fs::path& file, const fs::path& path) {
    constexpr unsigned groupObjectTag = 0x04;
    std::string acl;
    for (;;) {
        const ssize_t size = ::getxattr(file.c_str(), accessAclName, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP || errno == ENOENT) return 07;
            throw PlatformException(PlatformError::posix("getxattr", errno, path));
        }
        acl.resize(static_cast<size_t>(size));
        const ssize_t read = ::getxattr(file.c_str(), accessAclName, acl.data(), acl.size());
        if (read >= 0) {
            acl.resize(static_cast<size_t>(read));
            break;
        }
        if (errno == ENODATA || errno == ENOENT) return 07;
        if (errno != ERANGE) throw PlatformException(PlatformError::posix("getxattr", errno, path));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(acl.data());
    for (size_t entry = 4; entry + 8 <= acl.size(); entry += 8) {
        if ((bytes[entry] | bytes[entry + 1] << 8) == groupObjectTag) return static_cast<mode_t>(bytes[entry + 2] & 07);
    }
    return 07;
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
    // in-place edit keeps them), all before any byte is in it. It keeps no ACL, neither the file's
    // nor the folder's default, which could name users the file kept out; with an ACL the file's
    // group bits were its mask, so the group gets only its own entry's bits. Where the group cannot
    // be kept its bits are cleared, as they would grant the writer's own group what the file kept
    // from it, and others get no more than the old group had, as its members are now others. So
    // no one reads the new contents who could not read the old, and set-id bits are not carried to
    // new contents. O_EXCL keeps a name taken since it was chosen from being written through.
    const mode_t groupBits = replacesFile ? (existing.st_mode >> 3) & 07 & ownGroupBitsOf(file.target, path) : 0;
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
    mode_t mode = (existing.st_mode & 0707) | (groupBits << 3);
    if (::fchown(file.descriptor, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        struct stat made {};
        if (::fstat(file.descriptor, &made) != 0) fail("fstat");
        if (made.st_gid != existing.st_gid) mode = (mode & 0700) | (mode & groupBits);
    }
    // Before the mode: while an inherited default ACL is there, the mode's group bits are its mask.
    if (::fremovexattr(file.descriptor, accessAclName) != 0 && errno != ENODATA && errno != ENOTSUP) {
        fail("fremovexattr");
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
    // Closing reports what writing left undone, but a failed rename still needs the temporary
    // open to take it back before removing it, so a second descriptor is kept until the rename.
    const int kept = ::dup(fd);
    if (kept < 0) fail("dup");
    if (::close(fd) != 0) discardTemporary(kept, file.temporary, "close", path);
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
        discardTemporary(kept, file.temporary, "rename", path);
    }
    ::close(kept);
    detail::syncFolderHolding(file.target, path);
}

}  // namespace platform::foundation
