#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/ml/ModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Models.h"

namespace tessaro {

// Finds the engine's four models and its speech embedding table in a folder, compiles a model
// package once when only the package is there (the bundle stays beside it), loads the models and
// hands them out. Safe to use from any thread; a load runs without the lock, so two overlapping
// loads both load and the last to finish stays.
class CosyVoice3ModelStore {
public:
    // computeUnits apply to the prefill model; the others run on CPU and GPU. Touches no file.
    CosyVoice3ModelStore(std::filesystem::path directory, platform::ml::ComputeUnits computeUnits);

    const std::filesystem::path& directory() const { return directory_; }

    // Throws CosyVoice3Error::modelFileNotFound (listing the paths tried) before anything is
    // loaded, or the model runtime's error; the store then stays unloaded.
    void loadIfNeeded();
    // Throw CosyVoice3Error::notInitialized before a successful load.
    CosyVoice3Models models() const;
    std::filesystem::path speechEmbeddingsFileURL() const;

private:
    AppLogger logger_;
    std::filesystem::path directory_;
    platform::ml::ComputeUnits computeUnits_;
    mutable std::mutex mutex_;
    std::optional<CosyVoice3Models> loadedModels_;
    std::optional<std::filesystem::path> speechEmbeddingsURL_;
};

}  // namespace tessaro
