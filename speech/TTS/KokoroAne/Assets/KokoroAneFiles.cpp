/*
 * Tests whether anything stands at a path, turning any file-system error into a plain false.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"

#include <system_error>


namespace tessaro::kokoroAne {

bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace tessaro::kokoroAne
