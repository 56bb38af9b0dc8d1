#include "tests/support/repo/FolderContents.h"

#include <fstream>
#include <iterator>

namespace tessaro::testing {

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> regularFilesUnder(const std::filesystem::path& folder) {
    std::set<std::string> files;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).string());
    }
    return files;
}

}  // namespace tessaro::testing
