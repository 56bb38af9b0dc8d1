#pragma once

#include <span>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace tessaro {

// The CPU work between the StyleTTS2 stage models. Pure functions; any thread. Arrays are flat,
// row-major single-precision floats.
struct StyleTTS2GlueOps {
    StyleTTS2GlueOps() = delete;

    struct Alignment {
        std::vector<float> matrix;  // tokens x totalFrames
        int totalFrames = 0;
    };
    struct BlendedStyle {
        std::vector<float> ref128;  // acoustic style, for the decoder
        std::vector<float> s128;    // prosodic style, for the duration and F0 predictors
    };

    // Duration logits [1, M, K] to one duration per token: the sum of the K sigmoids rounded half
    // away from zero, at least 1. Throws StyleTTS2Error::invalidTensorShape ("duration_logits")
    // when the array is not three-dimensional.
    static std::vector<int> roundDurations(const platform::ml::MultiArray& logits);
    // Row i holds 1 in the durations[i] frames after those of the tokens before it.
    static Alignment buildAlignmentMatrix(std::span<const int> durations);
    // features (channels x realN) times alignment (realN x totalFrames).
    static std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                            std::span<const float> alignment, int totalFrames);
    // rows x cols to cols x rows.
    static std::vector<float> transposeLast2D(std::span<const float> values, int rows, int cols);
    // Each channel row one frame later: the first frame repeats and the last is dropped.
    static std::vector<float> hifiganShift(std::span<const float> values, int channels, int frames);
    // alpha weighs the sampled style against the reference in the first 128 values, beta in the
    // last 128; both styles hold 256 values.
    static BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha,
                                   float beta);
};

}  // namespace tessaro
