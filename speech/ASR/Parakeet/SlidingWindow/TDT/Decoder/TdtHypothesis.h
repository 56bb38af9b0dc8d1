#pragma once

#include <optional>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

namespace tessaro {

// The tokens decoded from one window. The four per-token lists always have the length of
// ySequence.
struct TdtHypothesis {
    float score = 0.0f;             // sum of the token confidences (not a log-probability)
    std::vector<int> ySequence;     // token ids in emission order
    // The state reached: final hidden and cell states; its other fields as the caller's state had
    // them when the call began (no predictor output when the call primed the decoder).
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;    // emission frame + the window's global frame offset
    std::vector<int> tokenDurations;  // frames advanced after each token
    std::vector<float> tokenConfidences;  // in [0, 1]
    std::optional<int> lastToken;
};

}  // namespace tessaro
