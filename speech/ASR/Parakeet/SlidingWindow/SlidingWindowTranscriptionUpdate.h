#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/TokenTiming.h"

namespace tessaro {

// What one decoded window published.
struct SlidingWindowTranscriptionUpdate {
    std::string text;  // the window's own text (rescored where it was), not the whole transcript
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;  // when the update was made
    std::vector<int> tokenIds;                        // after deduplication
    std::vector<TokenTiming> tokenTimings;            // seconds on the stream's clock

    // The token texts of tokenTimings, in order.
    std::vector<std::string> tokens() const;
};

}  // namespace tessaro
