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

// What the owning group and others may have once a replaced file keeps no ACL and its users are
// told apart by the mode alone.
struct AclBounds {
    mode_t group = 07;
    mode_t others = 07;
};

// The bounds the access ACL of `file` sets (a 4-byte version, then 8-byte entries: little-endian
// tag, permissions, id). Each entry applies, under the mask, to users the mode alone would put in
// the owning group or among others: the group keeps no more than its own entry and each named
// user's (who may be in it), others no more than each named user's and group's. No bounds without
// an ACL; nothing at all for one that is gone or cannot be read whole.
AclBounds aclBoundsOf(const fs::path& file, const fs::path& path) {
    constexpr unsigned userTag = 0x02, groupObjectTag = 0x04, groupTag = 0x08, maskTag = 0x10;
    constexpr AclBounds nothing{0, 0};
    std::string acl;
    for (;;) {
        const ssize_t size = ::getxattr(file.c_str(), accessAclName, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return {};
            if (errno == ENOENT) return nothing;
            throw PlatformException(PlatformError::posix("getxattr", errno, path));
        }
        acl.resize(static_cast<size_t>(size));
        const ssize_t read = ::getxattr(file.c_str(), accessAclName, acl.data(), acl.size());
        if (read >= 0) {
            acl.resize(static_cast<size_t>(read));
            break;
        }
        if (errno == ENODATA) return {};
        if (errno == ENOENT) return nothing;
        if (errno != ERANGE) throw PlatformException(PlatformError::posix("getxattr", errno, path));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(acl.data());
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return nothing;
    const auto tagAt = [&](size_t entry) { return static_cast<unsigned>(bytes[entry] | bytes[entry + 1] << 8); };
    mode_t mask = 07;
    for (size_t entry = 4; entry < acl.size(); entry += 8) {
        if (tagAt(entry) == maskTag) mask = bytes[entry + 2] & 07;
    }
    AclBounds bounds;
    bool hasGroupEntry = false;
    for (size_t entry = 4; entry < acl.size(); entry += 8) {
        const mode_t granted = bytes[entry + 2] & mask;
        switch (tagAt(entry)) {
            case userTag:
                bounds.group &= granted;
                bounds.others &= granted;
                break;
            case groupObjectTag:
                bounds.group &= granted;
                hasGroupEntry = true;
                break;
            case groupTag: bounds.others &= granted; break;
            default: break;
        }
    }
    return hasGroupEntry ? bounds : nothing;
}

// The file a write replaces and the bounds of its ACL, read as one: the file is looked at again
// once its ACL is read, and all is read again should another file have taken its place or the file
// have changed meanwhile. False when no regular file is there.
bool readReplacedFile(const fs::path& target, const fs::path& path, struct stat& status, AclBounds& bounds) {
    constexpr int maxReads = 8;
    for (int read = 0; read < maxReads; ++read) {
        if (::stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
        bounds = aclBoundsOf(target, path);
        struct stat again {};
        if (::stat(target.c_str(), &again) == 0 && again.st_dev == status.st_dev && again.st_ino == status.st_ino &&
            again.st_ctim.tv_sec == status.st_ctim.tv_sec && again.st_ctim.tv_nsec == status.st_ctim.tv_nsec) {
            return true;
        }
    }
    bounds = {0, 0};  // changing all the while: the owner's bits alone
    return true;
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
    AclBounds bounds;
    const bool replacesFile = readReplacedFile(file.target, path, existing, bounds);

    // A new file is created with 0666 so the kernel applies the umask (and a default ACL) as for
    // any new file. Over an existing file the temporary starts private, then takes the file's
    // group, the kept mode and the file's owner, where this user may give group and owner (as an
    // in-place edit keeps them), all before any byte is in it. It keeps no ACL, neither the file's
    // nor the folder's default, which could name users the file kept out; what the file's own ACL
    // kept from anyone the mode then leaves in the group's class or among others, they lose too.
    // Where the group cannot be kept its bits are cleared, as they would grant the writer's own
    // group what the file kept from it, and others get no more than the old group had, as its
    // members are now others. So no one reads the new contents who could not read the old, and
    // set-id bits are not carried to new contents. O_EXCL keeps a name taken since it was chosen
    // from being written through.
    const mode_t groupBits = (existing.st_mode >> 3) & 07 & bounds.group;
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
    mode_t mode = (existing.st_mode & 0700) | (groupBits << 3) | (existing.st_mode & bounds.others);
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
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) fail("fcntl");
    if (::close(fd) != 0) discardTemporary(kept, file.temporary, "close", path);
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
        discardTemporary(kept, file.temporary, "rename", path);
    }
    ::close(kept);
    detail::syncFolderHolding(file.target, path);
}

}  // namespace platform::foundation
