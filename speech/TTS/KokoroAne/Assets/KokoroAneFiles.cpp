#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"

#include <system_error>

#include "platform/foundation/PlatformError.h"

namespace tessaro::kokoroAne {

bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void createFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        using platform::foundation::PlatformError;
        throw platform::foundation::PlatformException(PlatformError::posix("mkdir", error.value(), folder));
    }
}

}  // namespace tessaro::kokoroAne
