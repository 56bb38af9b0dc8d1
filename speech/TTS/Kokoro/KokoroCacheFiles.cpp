#include "speech/TTS/Kokoro/KokoroCacheFiles.h"

#include <system_error>

#include "platform/foundation/PlatformError.h"

namespace tessaro::kokoro {

void createFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        using platform::foundation::PlatformError;
        throw platform::foundation::PlatformException(PlatformError::posix("mkdir", error.value(), folder));
    }
}

bool existsAnything(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace tessaro::kokoro
