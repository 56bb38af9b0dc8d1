#pragma once

#include <filesystem>

#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"

namespace tessaro {

// Reads the repository's "constants" folder: the geometry, the text end-of-sequence id and the
// speaker and audio-code embeddings, each array checked against the shape the geometry demands.
struct MagpieConstantsLoader {
    // Throws MagpieError (missing files, invalid constants, malformed or misshapen arrays) or the
    // platform's read error; nothing partial is returned. Sizes are negative-free, the cache length
    // at most 2048 positions and heads × head width equal to the model width.
    static MagpieConstantsBundle load(const std::filesystem::path& directory);
};

}  // namespace tessaro
