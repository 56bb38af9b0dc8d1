#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// One window handed from the segmentation to the embedding extraction while the segmentation is
// still running. Times are in seconds.
struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;  // start of the window
    double frameDuration = 0.0;
    std::vector<std::vector<float>> logProbs;        // per frame, per class
    std::vector<std::vector<float>> speakerWeights;  // per frame, per local speaker
};

}  // namespace tessaro
