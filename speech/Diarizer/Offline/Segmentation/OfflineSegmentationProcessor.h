#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/system/Signposter.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/SegmentationChunk.h"
#include "speech/Diarizer/Offline/Core/SegmentationOutput.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

// The segmentation handler's answer: stop ends the hand-over of windows, not the segmentation.
enum class SegmentationChunkContinuation { proceed, stop };

// Runs the powerset segmentation model over a whole recording in overlapping windows, batches of
// up to 32 per prediction, and hands every decoded window to a handler while it goes on.
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    static constexpr int64_t maxBatchWindows = 32;
    static constexpr int64_t localSpeakers = 3;

    OfflineSegmentationProcessor();

    // The segmentation of every window. The model takes "audio" [windows, 1, chunk size] and
    // gives "segments" (else "log_probs", else its first multi-array) [windows, frames, classes]
    // or [frames, classes]. The handler is called on this thread, once per window in order,
    // until it answers stop. Throws OfflineDiarizationError, the source's or the model's error,
    // or CancellationError.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {});

    // Class index to the local speakers active in that class.
    const std::vector<std::vector<int64_t>>& powerset() const { return powerset_; }

private:
    void performWarmup(const platform::ml::Model& model, int64_t chunkSize);

    AppLogger logger_;
    platform::system::Signposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::vector<int64_t>> powerset_;
};

}  // namespace tessaro
