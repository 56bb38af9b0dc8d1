/*
 * Precomputes, for each output position, two neighbouring input indices and their blend weights,
 * then applies them to any vector as a two-term weighted sum per output value. The constructor
 * records the largest index it will read, so interpolate can check an input's length once instead
 * of per element.
 */
#include "speech/Diarizer/Offline/Utils/WeightInterpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessaro {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
    if (inputLength < 1 || outputLength < 1) {
        throw std::invalid_argument("Interpolation lengths must be at least 1, got input " +
                                    std::to_string(inputLength) + " and output " + std::to_string(outputLength));
    }
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const float last = static_cast<float>(inputLength - 1);
    const auto count = static_cast<size_t>(outputLength);
    leftIndices_.reserve(count);
    rightIndices_.reserve(count);
    leftWeights_.reserve(count);
    rightWeights_.reserve(count);
    for (int64_t i = 0; i < outputLength; ++i) {
        // Maps the centre of output i back to input coordinates; with input 4 and output 8 the
        // scale is 2, so i=0 gives -0.25 (clamped to 0) and i=3 gives 1.25, which reads indices 1
        // and 2 with weights 0.75 and 0.25.
        float source = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (source > last) source = last;
        // Clamping before floor keeps left non-negative, and the upper clamp makes the fraction 0
        // at the last input, where right equals left.
        if (source <= 0.0f) source = 0.0f;
        const auto left = static_cast<int64_t>(std::floor(source));
        const int64_t right = std::min(left + 1, inputLength - 1);
        const float fraction = source - static_cast<float>(left);
        leftIndices_.push_back(left);
        rightIndices_.push_back(right);
        leftWeights_.push_back(1.0f - fraction);
        rightWeights_.push_back(fraction);
        maxSourceIndex_ = std::max(maxSourceIndex_, right);
    }
    outputLength_ = outputLength;
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(
    const std::vector<float>& weights) const {
    if (weights.empty()) return {};
    // The check uses the largest index read, not inputLength: input 4 with output 1 reads only
    // indices 1 and 2, so three values pass.
    if (static_cast<int64_t>(weights.size()) <= maxSourceIndex_) {
        throw std::invalid_argument("Interpolation input of " + std::to_string(weights.size()) +
                                    " values is too short for source index " + std::to_string(maxSourceIndex_));
    }
    std::vector<float> output(static_cast<size_t>(outputLength_));
    for (size_t i = 0; i < output.size(); ++i) {
        const float leftTerm = weights[static_cast<size_t>(leftIndices_[i])] * leftWeights_[i];
        const float rightTerm = weights[static_cast<size_t>(rightIndices_[i])] * rightWeights_[i];
        output[i] = leftTerm + rightTerm;
    }
    return output;
}

}  // namespace tessaro
