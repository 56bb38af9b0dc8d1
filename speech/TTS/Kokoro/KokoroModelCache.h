#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

class TtsModels;

// The Kokoro models of one synthesis setup: each variant is loaded on first demand (downloaded
// when missing) and kept, with its token length and the width of the voice vector read from the
// model descriptions once. Nothing is ever unloaded. Shared through std::shared_ptr by the managers
// that use it; any thread. The lock is never held across a download, so overlapping requests for
// one missing variant may both download it; the last to finish leaves its model.
class KokoroModelCache {
public:
    using Variant = ModelNames::TTS::Variant;

    // directory: the models folder handed to the download (none: the synthesis cache's "Models").
    explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    // Makes the variants ready (both when none or an empty set is given); downloads only those
    // this cache never obtained. Throws the download's error (nothing changed then), or
    // TTSError::modelNotFound naming the bundle of a variant the download did not bring.
    void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
    // The variant's model, loading it when it is not ready.
    platform::ml::Model model(Variant variant);
    // The variant's number of input ids (at least 1), loading it when needed.
    int tokenLength(Variant variant);
    // The voice-vector width, read once from the 15-second model when it is ready, else the
    // 5-second one; on an empty cache the 15-second model is loaded for it. Never recomputed.
    int referenceEmbeddingDimension();
    // Makes every model of the set ready at once, without downloading or logging.
    void registerPreloadedModels(const TtsModels& models);

private:
    // The ...Locked operations expect mutex_ held.
    void makeReadyLocked(Variant variant, const platform::ml::Model& model);
    void chooseReferenceDimensionLocked();

    AppLogger logger_;
    std::mutex mutex_;
    std::map<Variant, platform::ml::Model> kokoroModels_;
    std::map<Variant, int> tokenLengthCache_;
    std::map<Variant, platform::ml::Model> downloadedModels_;
    std::optional<int> referenceDimension_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
};

}  // namespace tessaro
