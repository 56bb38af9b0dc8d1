#include "tests/support/Files.h"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/foundation/FileContents.h"

namespace tessaro::testing {

void writeFileContents(const std::filesystem::path& path, std::string_view contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string readFileContents(const std::filesystem::path& path) {
    return platform::foundation::readFileContents(path, std::numeric_limits<size_t>::max());
}

}  // namespace tessaro::testing
