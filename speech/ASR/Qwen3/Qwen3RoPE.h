#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tessaro {

// The decoder's rotary position rows in the rotate-half layout: for k < 64, columns k and k + 64
// of row p hold cos (sin) of p × invFreq[k]. Positions below maxPosition come from tables built
// once; later ones are computed with the same single-precision formula.
struct Qwen3RoPE {
    Qwen3RoPE();

    std::vector<float> invFreq;  // 64 values
    int64_t headDim = 128;
    std::vector<float> cosTable;  // maxPosition x headDim, row-major by position
    std::vector<float> sinTable;
    int64_t maxPosition = 512;

    // The cos and sin rows of one position (headDim floats each).
    std::pair<std::vector<float>, std::vector<float>> compute(int64_t position) const;
    // The rows of count consecutive positions, position-major (count x headDim floats each).
    std::pair<std::vector<float>, std::vector<float>> computeRange(int64_t startPosition, int64_t count) const;
    // Writes one position's headDim cos and sin values into caller buffers.
    void fill(int64_t position, float* cosPtr, float* sinPtr) const;
};

}  // namespace tessaro
