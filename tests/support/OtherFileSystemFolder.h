#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tessaro::testing {

// A fresh folder on a file system other than the one holding a given path (a tmpfs such as
// /dev/shm), removed on destruction; for moves that a rename cannot do. Where the machine has
// none, make() gives null and `why` says what was tried, for the test's skip message.
class OtherFileSystemFolder {
public:
    static std::unique_ptr<OtherFileSystemFolder> make(const std::filesystem::path& than, std::string& why);
    ~OtherFileSystemFolder();
    OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
    OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    explicit OtherFileSystemFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tessaro::testing
