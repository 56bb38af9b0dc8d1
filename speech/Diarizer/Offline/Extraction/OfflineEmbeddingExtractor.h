#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/concurrency/AsyncStream.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelDescription.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/SegmentationChunk.h"
#include "speech/Diarizer/Offline/Core/SegmentationOutput.h"
#include "speech/Diarizer/Offline/Core/TimedEmbedding.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

// Turns audio windows and per-frame speaker weights into 256-value speaker embeddings with the
// filterbank model ("audio" → "fbank_features") and the embedding model ("fbank_features" +
// "weights" → "embedding"), and those into PLDA features. The models' input shapes come from
// their descriptions, with fallbacks. A value: copies share the models and the buffer pool.
class OfflineEmbeddingExtractor {
public:
    using SegmentationStream = platform::concurrency::AsyncStream<SegmentationChunk>;

    static constexpr int64_t maxModelBatch = 32;
    static constexpr int64_t defaultWeightFrames = 589;

    // Checks the models' inputs and outputs; throws OfflineDiarizationError::modelNotLoaded (after
    // an error-level log line) when one is missing, and invalidConfiguration when the window's
    // sample count is not a finite 64-bit number.
    OfflineEmbeddingExtractor(platform::ml::Model fbankModel, platform::ml::Model embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // One embedding per (window, local speaker) with enough speech, in window and speaker order,
    // read from the stream until it ends. Throws the stream's error, the models' errors,
    // OfflineDiarizationError or CancellationError (checked before each window).
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, SegmentationStream segmentationStream);
    // The same over a finished segmentation; windows without weights are left out.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation);

    const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
    int64_t audioSampleCount() const { return audioSampleCount_; }
    int64_t weightFrameCount() const { return weightFrameCount_; }
    int64_t modelBatchLimit() const { return modelBatchLimit_; }

    // The model calls the extraction is made of.
    platform::ml::MultiArray prepareFbankInput(const float* chunkPointer, int64_t length);
    std::vector<platform::ml::MultiArray> runFbankBatch(const std::vector<platform::ml::MultiArray>& audioArrays);
    platform::ml::MultiArray runFbankModel(const platform::ml::MultiArray& audioArray);
    platform::ml::MultiArray prepareWeightsInput(const std::vector<float>& weights);
    std::vector<float> runEmbeddingModel(const platform::ml::MultiArray& fbankFeatures, const platform::ml::MultiArray& weightsArray);
    void performEmbeddingWarmup();

    // The shape helpers over a multi-array constraint (absent: no constraint).
    static int64_t resolveElementCount(const platform::ml::MultiArrayConstraint* constraint, int64_t fallback);
    static int64_t dimensionHint(const platform::ml::MultiArrayConstraint* constraint);
    static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);
    static std::vector<int64_t> sanitizedShape(const platform::ml::MultiArrayConstraint* constraint,
                                               const std::vector<int64_t>& fallback);

private:
    platform::ml::Model fbankModel_;
    platform::ml::Model embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 1;
    int64_t weightFrameCount_ = 1;
    int64_t modelBatchLimit_ = 1;
};

}  // namespace tessaro
