#pragma once

#include <optional>
#include <vector>

namespace tessaro {

// What one joint evaluation chose at one encoder frame.
struct TdtJointDecision {
    int token = 0;
    float probability = 0.0f;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;      // read only when asked for
    std::optional<std::vector<float>> topKLogits;  // same order as topKIds
};

}  // namespace tessaro
