#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// One speaker embedding of one local speaker in one window.
struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;  // the local speaker slot in the window
    int64_t startFrame = 0;    // first frame of the mask within the window
    int64_t endFrame = 0;      // last frame, inclusive
    std::vector<float> frameWeights;  // the per-frame weights that formed the mask
    double startTime = 0.0;  // seconds from the start of the recording
    double endTime = 0.0;
    std::vector<float> embedding256;  // the raw embedding
    std::vector<double> rho128;       // after the PLDA transform
};

}  // namespace tessaro
