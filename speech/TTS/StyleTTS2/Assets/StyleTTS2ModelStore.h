#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// The models of the StyleTTS2 engine: the eight default stage models, each loaded with its own
// compute units, and the BERT and diffusion-sampler models of the 64, 128 and 256-token buckets,
// fetched and loaded on first use and kept. Any thread: state is read and changed under the lock,
// which is never held across a download or a model load.
class StyleTTS2ModelStore {
public:
    // directory: the models root (absent: ~/.cache/tessaro/Models). Loads nothing.
    explicit StyleTTS2ModelStore(std::optional<std::filesystem::path> directory = std::nullopt,
                                 platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    // Ensures the default bundles are on disk and loads the eight default models, unless all of
    // them are loaded. Throws the resource download's error, StyleTTS2Error::modelFileNotFound or
    // StyleTTS2Error::corruptedModel; the models loaded before a failure stay.
    void loadIfNeeded();

    // The loaded default model of each stage; StyleTTS2Error::notInitialized when not loaded.
    platform::ml::Model textEncoder() const;
    platform::ml::Model bert() const;
    platform::ml::Model refEncoder() const;
    platform::ml::Model fusedDiffusionSampler() const;
    platform::ml::Model durationPredictor() const;
    platform::ml::Model fusedF0nHarSource() const;
    platform::ml::Model decoderPre() const;
    platform::ml::Model decoderUpsample() const;

    // The model for a real token count: the default one up to 57 tokens, else the smallest
    // bucket's, fetched and loaded when first asked for. Throws noBucketAvailable above 256
    // tokens, notInitialized before the default models were ensured, and the download's and
    // loading errors.
    platform::ml::Model bertModel(int tokenCount);
    platform::ml::Model samplerModel(int tokenCount);

    // The smallest bucket size holding tokenCount; StyleTTS2Error::noBucketAvailable when none does.
    static int resolveBucket(int tokenCount);

    // The StyleTTS2 model folder; StyleTTS2Error::notInitialized before the default models were ensured.
    std::filesystem::path repoDir() const;

    // Drops every loaded model; the model folder stays known.
    void unload();

private:
    enum Stage : size_t {
        textEncoderStage,
        bertStage,
        refEncoderStage,
        fusedDiffusionSamplerStage,
        durationPredictorStage,
        fusedF0nHarSourceStage,
        decoderPreStage,
        decoderUpsampleStage,
        stageCount,
    };
    enum class BucketKind { bert, sampler };

    platform::ml::Model defaultModel(Stage stage) const;
    platform::ml::Model bucketModel(BucketKind kind, int tokenCount);
    // Loads one bundle of the model folder; throws modelFileNotFound or corruptedModel.
    platform::ml::Model loadBundle(const std::filesystem::path& folder, const std::string& fileName,
                                   platform::ml::ComputeUnits units) const;
    platform::ml::ComputeUnits unitsFor(platform::ml::ComputeUnits preferred) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    mutable std::mutex mutex_;
    std::array<std::optional<platform::ml::Model>, stageCount> defaultModels_;
    std::map<int, platform::ml::Model> bucketBertModels_;
    std::map<int, platform::ml::Model> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
};

}  // namespace tessaro
