/*
 * Builds the decoder's rotary cos and sin rows once, in the constructor, for every position below
 * maxPosition. fill() either copies a stored row or works the row out from invFreq, and compute()
 * and computeRange() only allocate buffers and call fill() once per position. Every path writes
 * the same value into column k and column k + half.
 */
#include "speech/ASR/Qwen3/Qwen3RoPE.h"

#include <algorithm>
#include <cmath>

#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"

namespace tessaro {

Qwen3RoPE::Qwen3RoPE() : maxPosition(Qwen3AsrConfig::maxCacheSeqLen) {
    // The 64 frequencies fall as k rises: k = 0 gives invFreq 1, so row 3 holds cos(3) and sin(3)
    // in columns 0 and 64.
    const int64_t half = headDim / 2;
    invFreq.resize(static_cast<size_t>(half));
    for (int64_t k = 0; k < half; ++k) {
        const float exponent = static_cast<float>(2 * k) * 0.0078125f;  // 2k / 128
        invFreq[static_cast<size_t>(k)] = 1.0f / std::pow(static_cast<float>(Qwen3AsrConfig::ropeTheta), exponent);
    }
    // Both tables are sized from maxPosition and headDim, so those two fields must be set before
    // this line runs.
    cosTable.assign(static_cast<size_t>(maxPosition * headDim), 0.0f);
    sinTable.assign(static_cast<size_t>(maxPosition * headDim), 0.0f);
    // Built from the formula before the tables exist, so fill() cannot read them yet.
    for (int64_t p = 0; p < maxPosition; ++p) {
        float* cosRow = cosTable.data() + p * headDim;
        float* sinRow = sinTable.data() + p * headDim;
        for (int64_t k = 0; k < half; ++k) {
            const float angle = static_cast<float>(p) * invFreq[static_cast<size_t>(k)];
            cosRow[k] = cosRow[k + half] = std::cos(angle);
            sinRow[k] = sinRow[k + half] = std::sin(angle);
        }
    }
}

void Qwen3RoPE::fill(int64_t position, float* cosPtr, float* sinPtr) const {
    // Negative positions and those at or past maxPosition skip the table and use the formula. For
    // example, computeRange(510, 4) copies rows 510 and 511 and computes rows 512 and 513.
    if (position >= 0 && position < maxPosition) {
        std::copy_n(cosTable.data() + position * headDim, headDim, cosPtr);
        std::copy_n(sinTable.data() + position * headDim, headDim, sinPtr);
        return;
    }
    const int64_t half = headDim / 2;
    for (int64_t k = 0; k < half; ++k) {
        const float angle = static_cast<float>(position) * invFreq[static_cast<size_t>(k)];
        cosPtr[k] = cosPtr[k + half] = std::cos(angle);
        sinPtr[k] = sinPtr[k + half] = std::sin(angle);
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(int64_t position) const {
    return computeRange(position, 1);
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(int64_t startPosition, int64_t count) const {
    // A zero or negative count gives two empty vectors, and the loop below does not run.
    const size_t total = static_cast<size_t>(std::max<int64_t>(count, 0) * headDim);
    std::pair<std::vector<float>, std::vector<float>> rows{std::vector<float>(total), std::vector<float>(total)};
    for (int64_t i = 0; i < count; ++i) {
        fill(startPosition + i, rows.first.data() + i * headDim, rows.second.data() + i * headDim);
    }
    return rows;
}

}  // namespace tessaro
