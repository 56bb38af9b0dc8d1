/*
 * Provides file and folder snapshots for test assertions. It reads a file's bytes, lists regular
 * files or direct entry names, and records each item's inode and contents. Two snapshots compare
 * equal only when nothing was rewritten or replaced. A missing path gives an empty result rather
 * than an error.
 */
#include "tests/support/repo/FolderContents.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace tessaro::testing {

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the stream has failed and the iterator starts at its end, so
    // the result is empty.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> regularFilesUnder(const std::filesystem::path& folder) {
    std::set<std::string> files;
    std::error_code error;
    // The error_code form returns false instead of throwing when the folder is missing.
    if (!std::filesystem::is_directory(folder, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).string());
    }
    return files;
}

namespace {

ItemIdentity identityOf(const std::filesystem::path& path) {
    struct stat status {};
    // lstat describes a symbolic link itself, not its target. When the call fails, the item gets
    // inode 0 and no contents.
    if (::lstat(path.c_str(), &status) != 0) return {};
    // Directories and links keep empty contents, so only their inode is compared.
    return {static_cast<uintmax_t>(status.st_ino), S_ISREG(status.st_mode) ? readFileText(path) : std::string()};
}

}  // namespace

FolderIdentity folderIdentity(const std::filesystem::path& folder) {
    FolderIdentity items;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return items;
    // The folder itself is stored under "", so replacing the whole folder changes the snapshot.
    items.emplace("", identityOf(folder));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        items.emplace(entry.path().lexically_relative(folder).string(), identityOf(entry.path()));
    }
    return items;
}

std::set<std::string> entryNamesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace tessaro::testing
