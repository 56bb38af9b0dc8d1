#include "platform/foundation/FileMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {

constexpr size_t copyBufferBytes = size_t{1} << 20;

// What rename(2) answers when an item stands at the destination that it will not replace.
bool isInTheWay(int error) { return error == ENOTEMPTY || error == EEXIST || error == ENOTDIR || error == EISDIR; }

// What renameat2(2) answers where the file system cannot exchange two names.
bool isExchangeRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

[[noreturn]] void fail(const char* operation, int error, const fs::path& destination) {
    throw PlatformException(PlatformError::posix(operation, error, destination));
}

// A descriptor closed when it goes out of scope, for error paths that throw.
class ClosingDescriptor {
public:
    explicit ClosingDescriptor(int value) : value_(value) {}
    ~ClosingDescriptor() {
        if (value_ >= 0) ::close(value_);
    }
    ClosingDescriptor(const ClosingDescriptor&) = delete;
    ClosingDescriptor& operator=(const ClosingDescriptor&) = delete;

    int get() const { return value_; }
    // Closes now, so that a failed close is seen; returns close's result.
    int close() { return ::close(std::exchange(value_, -1)); }

private:
    int value_;
};

// Gives a folder of the user's own owner read, write and search permission, so that what it
// holds can be removed. The folder is opened without following a link and changed through its
// descriptor's name, so a link put in its place is never followed.
void grantOwnerFolderAccess(const fs::path& folder) {
    const ClosingDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) {
        return;
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    ::chmod(byDescriptor.c_str(), (status.st_mode & 07777) | S_IRWXU);
}

// Removes the item and everything below it, as far as it can. A read-only folder of the user's
// own would stop the removal of what it holds, so where the removal fails, every folder below
// gets owner access and the removal goes on.
void removeWholeTree(const fs::path& item) {
    std::error_code error;
    fs::remove_all(item, error);
    if (!error) return;
    grantOwnerFolderAccess(item);
    error.clear();
    for (fs::recursive_directory_iterator walk(item, fs::directory_options::skip_permission_denied, error), end;
         !error && walk != end; walk.increment(error)) {
        // Before the walk enters the folder, so that it can.
        std::error_code statusError;
        if (fs::is_directory(walk->symlink_status(statusError))) grantOwnerFolderAccess(walk->path());
    }
    fs::remove_all(item, error);
}

// Copies a regular file's bytes into a new file at `to`, private while it is written, then gives
// it `mode` and syncs it.
void copyFileDurably(const fs::path& from, const fs::path& to, mode_t mode, std::vector<char>& buffer,
                     const fs::path& destination) {
    RegularFile source = RegularFile::open(from);
    ClosingDescriptor copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (copy.get() < 0) fail("open", errno, destination);
    for (size_t got; (got = source.read(buffer.data(), buffer.size())) > 0;) {
        for (size_t done = 0; done < got;) {
            const ssize_t written = ::write(copy.get(), buffer.data() + done, got - done);
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("write", errno, destination);
            }
            done += static_cast<size_t>(written);
        }
    }
    // After the bytes, so that writing them does not clear set-id bits.
    if (::fchmod(copy.get(), mode & 07777) != 0) fail("fchmod", errno, destination);
    if (::fsync(copy.get()) != 0) fail("fsync", errno, destination);
    if (copy.close() != 0) fail("close", errno, destination);
}

// Copies the item at `source` to `copy`, which must not exist: a file, a folder with everything
// below it, a symbolic link as a link. Every file and folder of the copy is synced, so that once
// renamed into place it outlives a crash. Each folder is made owner-writable and gets its own
// mode only once its contents are in, so that a read-only folder does not stop its owner. Throws
// PlatformException naming `destination`, or the file that could not be read; anything else,
// such as a named pipe, is refused with a message naming it.
void copyTreeDurably(const fs::path& source, const fs::path& copy, const fs::path& destination) {
    std::vector<char> buffer(copyBufferBytes);
    std::vector<std::pair<fs::path, mode_t>> folders;  // in the order made, so each after its parent
    std::vector<fs::path> folderAtDepth;               // the copy's folder for each depth of the walk
    const auto copyItem = [&](const fs::path& from, const fs::path& to) {
        struct stat status {};
        if (::lstat(from.c_str(), &status) != 0) fail("lstat", errno, destination);
        if (S_ISDIR(status.st_mode)) {
            if (::mkdir(to.c_str(), S_IRWXU) != 0) fail("mkdir", errno, destination);
            folders.emplace_back(to, status.st_mode & 07777);
            return true;
        }
        if (S_ISREG(status.st_mode)) {
            copyFileDurably(from, to, status.st_mode, buffer, destination);
        } else if (S_ISLNK(status.st_mode)) {
            std::error_code error;
            const fs::path target = fs::read_symlink(from, error);
            if (error) fail("readlink", error.value(), destination);
            if (::symlink(target.c_str(), to.c_str()) != 0) fail("symlink", errno, destination);
        } else {
            throw PlatformException(PlatformError{PlatformError::posixDomain, ENOTSUP, destination,
                                                  "Cannot copy " + from.string() +
                                                      ": it is not a file, a folder or a symbolic link."});
        }
        return false;
    };
    if (copyItem(source, copy)) {
        folderAtDepth.push_back(copy);
        std::error_code error;
        for (fs::recursive_directory_iterator walk(source, error), end; !error && walk != end; walk.increment(error)) {
            const auto depth = static_cast<size_t>(walk.depth());
            const fs::path to = folderAtDepth[depth] / walk->path().filename();
            if (copyItem(walk->path(), to)) {
                folderAtDepth.resize(depth + 1);
                folderAtDepth.push_back(to);
            } else {
                // What was not copied as a folder is not entered, even if it became one since.
                walk.disable_recursion_pending();
            }
        }
        if (error) fail("copy", error.value(), destination);
    }
    // Last made first: a folder gets its mode once everything below it has its own.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        ClosingDescriptor fd(::open(folder->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) fail("open", errno, destination);
        if (::fchmod(fd.get(), folder->second) != 0) fail("fchmod", errno, destination);
        if (::fsync(fd.get()) != 0) fail("fsync", errno, destination);
    }
}

// Puts `item` at `destination` where rename(2) answered `renameError`: where an item stands in
// the way, the two names are exchanged in one step, so `destination` always names a whole item,
// and the old one, now at `item`, is removed. Only where the file system cannot exchange names is
// the old item first moved aside, so that for a moment nothing is at `destination`. Throws
// PlatformException naming `destination`; then nothing has changed.
void replaceWhatIsInTheWay(const fs::path& item, const fs::path& destination, int renameError) {
    if (!isInTheWay(renameError)) fail("rename", renameError, destination);
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
        removeWholeTree(item);
        return;
    }
    if (!isExchangeRefused(errno)) fail("rename", errno, destination);
    const fs::path aside = temporarySiblingPath(destination);
    if (std::rename(destination.c_str(), aside.c_str()) != 0) fail("rename", errno, destination);
    if (std::rename(item.c_str(), destination.c_str()) != 0) {
        const int placeError = errno;
        std::rename(aside.c_str(), destination.c_str());
        fail("rename", placeError, destination);
    }
    removeWholeTree(aside);
}

}  // namespace

void moveItemReplacing(const fs::path& source, const fs::path& destination) {
    const int renameError = std::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
    if (renameError == EXDEV) {
        // The copy gets a name of its own, so a copy cut short is never taken for the item, and
        // the source goes only once its copy is in place and synced.
        const fs::path staged = temporarySiblingPath(destination);
        try {
            copyTreeDurably(source, staged, destination);
            if (std::rename(staged.c_str(), destination.c_str()) != 0) {
                replaceWhatIsInTheWay(staged, destination, errno);
            }
            detail::syncFolderHolding(destination, destination);
        } catch (...) {
            removeWholeTree(staged);
            throw;
        }
        removeWholeTree(source);
        return;
    }
    if (renameError != 0) replaceWhatIsInTheWay(source, destination, renameError);
    detail::syncFolderHolding(destination, destination);
}

}  // namespace platform::foundation
