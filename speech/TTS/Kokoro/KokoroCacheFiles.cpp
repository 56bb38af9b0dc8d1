/*
 * Reads the link's own status, so a dangling link counts; unreadable paths count as absent.
 */
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"

#include <system_error>


namespace tessaro::kokoro {

bool existsAnything(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace tessaro::kokoro
