#pragma once

#include <filesystem>
#include <optional>

#include "platform/ml/ModelConfiguration.h"
#include "speech/Repo.h"

namespace tessaro {

// Defaults for loading the package's models.
class MLModelConfigurationUtils {
public:
    // Low-precision accumulation on the GPU allowed, the given compute units, nothing else set.
    static platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits);
    // "Tessaro/Models" under the user's Application Support folder, followed by the repository's
    // folder name when one is given. Nothing is created on disk. (Defined with the catalogue.)
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
};

}  // namespace tessaro
