#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/DownloadUtils.h"

namespace tessaro {

class ANEMemoryOptimizer;

// The streaming Sortformer model and the six input arrays every prediction reuses. Inputs:
// "chunk" [1, chunkMelFrames, melFeatures] Float32 mel features and "chunk_lengths" [1] Int32
// valid mel frames; "spkcache" [1, spkcacheLen, preEncoderDims] and "fifo" [1, fifoLen,
// preEncoderDims] Float32 embeddings with their valid frames in "spkcache_lengths" and
// "fifo_lengths". Outputs (each also without "_out"): "speaker_preds_out", numSpeakers
// probabilities per valid cache frame, then FIFO frame, then chunk frame; "chunk_pre_encoder_embs_out"
// (Float32 or Float16), preEncoderDims values per chunk frame; "chunk_pre_encoder_lengths_out",
// the chunk's valid model frames.
//
// Copies share the model and the arrays, so one prediction runs at a time over all copies (the
// diarizer calls it under its lock).
class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        int64_t chunkLength = 0;  // valid model frames of the chunk
    };

    // Makes the input arrays for the configuration's shapes; a configuration the state updater
    // refuses (SortformerStateUpdater::checkConfiguration) is refused first, and array failures
    // are thrown.
    SortformerModels(const SortformerConfig& config, platform::ml::Model main, double compilationDuration);

    // Loads a model package or bundle on disk (Model::compileModel: a compiled bundle where it is,
    // a package through its compiled bundle beside it), with the configuration's compute units
    // (all when none is given). The configuration is checked before anything else.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);
    // Loads the configuration's variant from the local model cache (cacheDirectory, else the
    // package's models folder), downloading it first when it is missing, with one delete-and-retry.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory,
                                                platform::ml::ComputeUnits computeUnits,
                                                const DownloadUtils::ProgressHandler& progressHandler = {});
    // Low precision allowed; CPU and Neural Engine when `CI` is set (any value), else all units.
    static platform::ml::ModelConfiguration defaultConfiguration();

    // One prediction. Inputs longer than their array are cut, shorter ones zero-filled. The
    // outputs are checked to cover what the caller reads (a valid length within the chunk,
    // embeddings for every valid frame, probabilities for every cache, FIFO and chunk frame), else
    // SortformerError::inferenceFailed. The configuration is not consulted: the shapes are those
    // of construction.
    MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                                 int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                                 const SortformerConfig& config);

    const platform::ml::Model& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    platform::ml::Model mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    platform::ml::MultiArray chunkArray_;
    platform::ml::MultiArray fifoArray_;
    platform::ml::MultiArray spkcacheArray_;
    platform::ml::MultiArray chunkLengthArray_;
    platform::ml::MultiArray fifoLengthArray_;
    platform::ml::MultiArray spkcacheLengthArray_;
};

}  // namespace tessaro
