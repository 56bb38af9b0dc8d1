/*
 * Reads a whole file through foundation::readFileContents and rejects it with a PlatformException
 * when its bytes are not well-formed UTF-8.
 */
#include "platform/text/TextFile.h"

#include <cstdint>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/text/Utf8.h"

namespace platform::text {

using foundation::PlatformError;
using foundation::PlatformException;

namespace {

constexpr int64_t fileReadInapplicableStringEncoding = 261;

PlatformError notUtf8FileError(const std::filesystem::path& path) {
    return {PlatformError::cocoaDomain, fileReadInapplicableStringEncoding, path,
            "The file \xE2\x80\x9C" + path.filename().string() +
                "\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding Unicode (UTF-8)."};
}

}  // namespace

std::string readUtf8File(const std::filesystem::path& path, size_t maxBytes) {
    std::string text = foundation::readFileContents(path, maxBytes);
    // The encoding error carries code 261 and names only the file's last path component; size and
    // read errors come from readFileContents.
    if (!isValidUtf8(text)) throw PlatformException(notUtf8FileError(path));
    return text;
}

}  // namespace platform::text
