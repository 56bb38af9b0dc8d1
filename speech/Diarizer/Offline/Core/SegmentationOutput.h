#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// The whole segmentation of one recording. Times are in seconds.
struct SegmentationOutput {
    // Per window, per frame, the log-probabilities of the segmentation model's classes.
    std::vector<std::vector<std::vector<float>>> logProbs;
    // Per window, per frame, the activity weight of each local speaker.
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    int64_t numChunks = 0;
    int64_t numFrames = 0;    // per window
    int64_t numSpeakers = 0;  // local speakers per window
    std::vector<double> chunkOffsets;  // start of each window
    double frameDuration = 0.0;
};

}  // namespace tessaro
