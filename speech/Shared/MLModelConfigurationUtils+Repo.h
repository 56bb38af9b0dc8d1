#pragma once

#include <filesystem>
#include <optional>

#include "speech/Repo.h"

namespace tessaro::MLModelConfigurationUtils {

// "Tessaro/Models" under the user's Application Support folder, followed by the repository's
// folder name when one is given. Nothing is created on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace tessaro::MLModelConfigurationUtils
