#include "platform/foundation/FileContents.h"

#include <fstream>
#include <system_error>

#include "platform/foundation/PlatformError.h"

namespace platform::foundation {

std::string readFileContents(const std::filesystem::path& path, size_t maxBytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw PlatformException(PlatformError::noSuchFile(path));
    if (size > maxBytes) throw PlatformException(PlatformError::corruptFile(path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PlatformException(PlatformError::noSuchFile(path));
    std::string contents(static_cast<size_t>(size), '\0');
    in.read(contents.data(), static_cast<std::streamsize>(size));
    if (static_cast<size_t>(in.gcount()) != size) throw PlatformException(PlatformError::corruptFile(path));
    return contents;
}

}  // namespace platform::foundation
