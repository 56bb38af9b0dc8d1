/*
 * Implements the two vector helpers with the platform DSP routines: a dot product and scalar
 * multiply for normalization, and a scalar add, element-wise exponential and sum for the
 * log-sum-exp.
 */
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

#include <cmath>
#include <limits>

#include "platform/dsp/VectorMath.h"
#include "platform/dsp/VectorOps.h"

namespace tessaro {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& vector) {
    if (vector.empty()) return {};
    const float norm = std::sqrt(platform::dsp::dot(vector.data(), vector.data(), vector.size()));
    // The floor keeps 1/divisor finite; for example [3, 4] has norm 5 and becomes [0.6, 0.8].
    const float divisor = norm <= 1e-12f ? 1e-12f : norm;
    std::vector<float> normalized(vector.size());
    platform::dsp::multiplyScalar(vector.data(), 1.0f / divisor, normalized.data(), vector.size());
    return normalized;
}

float VDSPOperations::logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float maximum = values[0];
    for (float value : values) {
        if (value > maximum) maximum = value;
    }
    std::vector<float> shifted(values.size());
    // Shifting by the maximum makes every exponent at most 0, so each term is at most 1 and the
    // largest is exactly 1; for example [1000, 1000] gives 1000 + ln 2.
    platform::dsp::addScalar(values.data(), -maximum, shifted.data(), values.size());
    platform::dsp::exponential(shifted.data(), shifted.data(), shifted.size());
    return maximum + std::log(platform::dsp::sum(shifted.data(), shifted.size()));
}

}  // namespace tessaro
