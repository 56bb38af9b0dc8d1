/*
 * Builds each AsrModelsError kind's user-facing description from a detail text and a fixed prefix.
 * The bare detail is also kept for detail(); for modelNotFound it is the file name, and the full
 * path is kept as well.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"

namespace tessaro {

AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::filesystem::path path) {
    std::string description = "ASR model '" + fileName + "' not found at: " + path.string();
    return {Case::modelNotFound, std::move(description), std::move(fileName), std::move(path)};
}

AsrModelsError AsrModelsError::downloadFailed(std::string detail) {
    return {Case::downloadFailed, "Failed to download ASR models: " + detail, detail};
}

AsrModelsError AsrModelsError::loadingFailed(std::string detail) {
    return {Case::loadingFailed, "Failed to load ASR models: " + detail, detail};
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string detail) {
    return {Case::modelCompilationFailed,
            "Failed to compile ASR models: " + detail + ". Try deleting the models and re-downloading.", detail};
}

}  // namespace tessaro
