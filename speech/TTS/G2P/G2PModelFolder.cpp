/*
 * Resolves the G2P model folder from a task-local binding, falling back to the Kokoro cache
 * directory when nothing is bound.
 */
#include "speech/TTS/G2P/G2PModelFolder.h"

#include "speech/TTS/Kokoro/TtsModels.h"

namespace tessaro {

const platform::concurrency::TaskLocal<std::optional<std::filesystem::path>>& G2PModelFolder::bound() {
    // Created once on first use; every call shares this one binding.
    static const platform::concurrency::TaskLocal<std::optional<std::filesystem::path>> folder;
    return folder;
}

std::filesystem::path G2PModelFolder::current() {
    if (std::optional<std::filesystem::path> folder = bound().get()) return std::move(*folder);
    return TtsModels::kokoroDirectory();
}

}  // namespace tessaro
