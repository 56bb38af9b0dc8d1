#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// One model step's speaker probabilities as handed to a timeline. Both arrays are frame-major:
// frame f of the part, slot s at f × numSpeakers + s.
struct DiarizerChunkResult {
    DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                        std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

    // Absolute frame index of the first tentative frame.
    int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }

    // The value at a frame relative to the part's start; 0 for a frame or slot outside the part.
    float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept;
    float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept;

    std::vector<float> finalizedPredictions;
    int64_t finalizedFrameCount;
    int64_t startFrame;  // absolute index of the first finalized frame
    std::vector<float> tentativePredictions;
    int64_t tentativeFrameCount;
};

}  // namespace tessaro
