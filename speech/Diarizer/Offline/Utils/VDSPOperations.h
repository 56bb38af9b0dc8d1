#pragma once

#include <vector>

namespace tessaro {

// Single-precision vector helpers shared by both diarizers. Stateless; any thread may call.
class VDSPOperations {
public:
    VDSPOperations() = delete;

    // The vector divided by max(norm, 1e-12): unit length unless its norm is at most 1e-12 (a
    // zero vector stays zero). An empty vector comes back empty.
    static std::vector<float> l2Normalize(const std::vector<float>& vector);

    // log(sum(exp(x))) computed around the maximum so large values do not overflow; negative
    // infinity for an empty vector.
    static float logSumExp(const std::vector<float>& values);
};

}  // namespace tessaro
