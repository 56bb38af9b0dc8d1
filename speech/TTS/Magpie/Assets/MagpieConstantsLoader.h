#pragma once

#include <filesystem>

#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"

namespace tessaro {

// Reads the repository's "constants" folder: the geometry, the text end-of-sequence id and the
// speaker and audio-code embeddings, each array checked against the shape the geometry demands.
struct MagpieConstantsLoader {
    // Throws MagpieError (missing files, invalid constants, malformed or misshapen arrays) or the
    // platform's read error; nothing partial is returned. Sizes are negative-free; the cache length
    // is at most 2048 positions, the speaker context at most the cache length, heads × head width
    // equal to the model width, the width (and heads and head width) at most 4096, the layers at
    // most the decoder models' 12, the codebooks at most 64 of at most 16384 codes, the text
    // length at most 4096, and the key/value caches of one chunk, guidance included, at most 512 MiB.
    static MagpieConstantsBundle load(const std::filesystem::path& directory);
};

}  // namespace tessaro
