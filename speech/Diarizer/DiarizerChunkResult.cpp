/*
 * Holds one step's finalized and tentative prediction arrays and reads single values from either
 * through one bounds-checked helper. A request outside the stated frames, the slots or the array
 * therefore yields 0 rather than an out-of-range read.
 */
#include "speech/Diarizer/DiarizerChunkResult.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaro {

namespace {

float chunkPartValue(const std::vector<float>& predictions, int64_t frameCount, int64_t speaker, int64_t frame,
                     int64_t numSpeakers) noexcept {
    // This check is against the stated counts. With numSpeakers 4, frame 2 and slot 1, the index
    // is 2 × 4 + 1 = 9.
    if (speaker < 0 || speaker >= numSpeakers || frame < 0 || frame >= frameCount) return 0;
    // The caller states the frame count; the array may still be shorter.
    const int64_t index = frame * numSpeakers + speaker;
    // Needed when the vector holds fewer than frameCount × numSpeakers values; such a frame reads
    // as 0.
    if (index >= static_cast<int64_t>(predictions.size())) return 0;
    return predictions[static_cast<std::size_t>(index)];
}

}  // namespace

// Both prediction vectors are moved in, and the initializers run in the order the fields are
// declared.
DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept {
    return chunkPartValue(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

// Here the frame is relative to tentativeStartFrame(), not to startFrame.
float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept {
    return chunkPartValue(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace tessaro
