#pragma once

#include <filesystem>

#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerWeights.h"

namespace tessaro {

// Reads the local-transformer weights from the "local_transformer" folder of the constants
// folder, each file checked against the shape the configuration demands.
struct MagpieLocalTransformerLoader {
    // Throws MagpieError (missing files, malformed or misshapen arrays) or the platform's read
    // error; nothing partial is returned.
    static MagpieLocalTransformerWeights load(const std::filesystem::path& directory, const MagpieModelConfig& config);
};

}  // namespace tessaro
