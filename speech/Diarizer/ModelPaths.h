#pragma once

#include <filesystem>

namespace tessaro {

// Locations of the online diarizer's two model bundles.
struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

}  // namespace tessaro
