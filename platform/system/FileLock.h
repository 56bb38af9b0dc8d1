#pragma once

#include <filesystem>

namespace platform::system {

// An exclusive advisory lock (flock) on a lock file. It excludes other processes and other
// FileLock objects of this process alike, and the system drops it when its holder ends, even by a
// crash. The lock file is made when missing and never removed: removing it would let a second
// holder lock a new file of the same name.
class FileLock {
public:
    // Opens or creates the lock file, never through a symbolic link; throws PlatformException.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();  // releases the lock
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock unless another holder has it, without waiting; whether this object holds it
    // now. Throws PlatformException when the system cannot lock the file at all.
    bool tryLock();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Takes the exclusive advisory lock of an open file without waiting; false when another holder
// has it. The lock lasts until every descriptor sharing this open file is closed. Throws
// PlatformException naming `path` for any other failure.
bool tryLockFile(int fd, const std::filesystem::path& path);

}  // namespace platform::system
