#pragma once

#include <string>
#include <vector>

namespace tessaro {

// Verdict of the online diarizer's audio check.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;  // in the order the checks ran
};

}  // namespace tessaro
