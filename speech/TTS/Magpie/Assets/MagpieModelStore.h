#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerWeights.h"
#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

// Which nanocodec variant the caller prefers; the others are tried after it.
enum class MagpieNanocodecPrecision { fp16, fp32, fp32Pal };

struct MagpieNanocodecPrecisions {
    static std::optional<MagpieNanocodecPrecision> fromRawValue(std::string_view rawValue);
};
std::string_view rawValue(MagpieNanocodecPrecision precision);

// The Magpie models, constants and local-transformer weights: ensured on disk, loaded once with
// the compute units each model needs, and handed out read-only until unloaded. Operations run
// one at a time (a load holds the store for its whole duration); any thread.
class MagpieModelStore {
public:
    // directory: the models root (absent: ~/.cache/tessaro/Models). Loads nothing.
    MagpieModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                     std::set<MagpieLanguage> preferredLanguages, MagpieNanocodecPrecision nanocodecPrecision);

    // Ensures the assets and loads whatever is not loaded yet. Returns at once only when the
    // required models, the constants and the weights are all loaded, so that a load that failed
    // part-way is completed by the next call. Throws the download's error,
    // MagpieError::modelFileNotFound / corruptedModel, or the constants loaders' errors; what
    // loaded before a failure stays.
    void loadIfNeeded();
    // Back to the created state, apart from the repository folder.
    void unload();

    // The loaded model or value; MagpieError::notInitialized when absent.
    platform::ml::Model textEncoder() const;
    platform::ml::Model decoderStep() const;
    platform::ml::Model nanocodecDecoder() const;
    platform::ml::Model decoderPrefill() const;
    bool hasDecoderPrefill() const;
    std::shared_ptr<const MagpieConstantsBundle> constants() const;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const;
    std::filesystem::path repoDir() const;

private:
    bool isFullyLoaded() const;
    // A required model: MagpieError::modelFileNotFound when absent, corruptedModel when it fails.
    platform::ml::Model loadRequired(const std::filesystem::path& folder, const std::string& fileName,
                                     platform::ml::ComputeUnits units) const;
    // An optional model: nothing (with a notice or warning) when absent or failing.
    std::optional<platform::ml::Model> loadOptional(const std::filesystem::path& folder, const std::string& fileName,
                                                    platform::ml::ComputeUnits units) const;
    void loadNanocodec(const std::filesystem::path& folder);

    AppLogger logger_{"MagpieModelStore"};
    mutable std::mutex mutex_;
    std::optional<platform::ml::Model> textEncoderModel_;
    std::optional<platform::ml::Model> decoderPrefillModel_;
    std::optional<platform::ml::Model> decoderStepModel_;
    std::optional<platform::ml::Model> nanocodecDecoderModel_;
    std::shared_ptr<const MagpieConstantsBundle> constantsBundle_;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformerWeights_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;
};

}  // namespace tessaro
