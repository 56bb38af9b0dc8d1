#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// Linear resampling of per-frame speaker weights to the frame count an embedding model expects.
class WeightInterpolation {
public:
    WeightInterpolation() = delete;

    // Precomputed source indices and weights for one pair of lengths, reusable for any number of
    // vectors of inputLength values. Sample centres are aligned (no corner alignment); positions
    // outside the source are clamped to its ends. Immutable; any thread may use it.
    class InterpolationCoefficients {
    public:
        // Both lengths must be at least 1 (std::invalid_argument otherwise).
        InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

        // outputLength values; an empty input gives an empty result. Any other input must hold more
        // than maxSourceIndex() values (std::invalid_argument otherwise).
        std::vector<float> interpolate(const std::vector<float>& weights) const;

        const std::vector<int64_t>& leftIndices() const noexcept { return leftIndices_; }
        const std::vector<int64_t>& rightIndices() const noexcept { return rightIndices_; }
        const std::vector<float>& leftWeights() const noexcept { return leftWeights_; }
        const std::vector<float>& rightWeights() const noexcept { return rightWeights_; }
        int64_t maxSourceIndex() const noexcept { return maxSourceIndex_; }
        int64_t outputLength() const noexcept { return outputLength_; }

    private:
        std::vector<int64_t> leftIndices_;
        std::vector<int64_t> rightIndices_;
        std::vector<float> leftWeights_;
        std::vector<float> rightWeights_;
        int64_t maxSourceIndex_ = 0;
        int64_t outputLength_ = 0;
    };
};

}  // namespace tessaro
