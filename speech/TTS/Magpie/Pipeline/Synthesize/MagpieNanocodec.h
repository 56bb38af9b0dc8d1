#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/Model.h"

namespace tessaro {

// Turns code frames of any length into audio with the loaded nanocodec, sliding its window over
// them: a window shorter than 256 frames carries up to 16 frames of left context whose audio is
// dropped; longer windows are laid end to end. Holds no mutable state; the model is shared
// read-only.
class MagpieNanocodec {
public:
    // The window is read from the model's "tokens" input (its third dimension), else 256.
    MagpieNanocodec(platform::ml::Model model, int numCodebooks, int samplesPerFrame);

    // frames: one row per codebook, row c holding codebook c's code of every frame. Returns
    // frames[0].size() × samplesPerFrame samples. Rows other than numCodebooks, or one shorter
    // than the first, are refused with MagpieError::inferenceFailed (stage "nanocodec") before
    // any prediction; so is a missing "audio" output, and audio holding a NaN or an infinity.
    std::vector<float> decode(const std::vector<std::vector<int32_t>>& frames) const;

    int tIn() const { return tIn_; }
    int stride() const { return stride_; }

private:
    static int detectTIn(const platform::ml::Model& model, int fallback);

    platform::ml::Model model_;
    int numCodebooks_;
    int tIn_;
    int stride_;
    int samplesPerFrame_;
};

}  // namespace tessaro
