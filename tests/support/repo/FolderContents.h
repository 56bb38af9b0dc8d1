#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace tessaro::testing {

// The whole file as bytes; empty when it cannot be read.
std::string readFileText(const std::filesystem::path& path);

// Paths of the regular files below the folder, relative to it; empty when it does not exist.
std::set<std::string> regularFilesUnder(const std::filesystem::path& folder);

// One item of a folder as a reader would notice a change: its inode number and, for a file, its
// bytes.
struct ItemIdentity {
    uintmax_t inode = 0;
    std::string contents;
    bool operator==(const ItemIdentity&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ItemIdentity& item) {
        return out << "inode " << item.inode << ", " << item.contents.size() << " bytes";
    }
};

// The folder ("") and everything below it, by path relative to it; empty when it does not exist.
// Equal snapshots mean nothing in it was written, moved or replaced.
using FolderIdentity = std::map<std::string, ItemIdentity>;
FolderIdentity folderIdentity(const std::filesystem::path& folder);

// The names directly in the folder; empty when it does not exist.
std::set<std::string> entryNamesIn(const std::filesystem::path& folder);

}  // namespace tessaro::testing
