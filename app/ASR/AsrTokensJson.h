#pragma once

#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/ASRResult.h"

namespace morvane {

// The recognizer's confidences as the transcribe command reports them.
struct AsrTokensJson {
    struct Token {
        std::string token;
        float confidence = 0;
    };
    float confidence = 0;
    std::vector<Token> tokens;

    // One token per token timing of the result, in order; none without timings.
    static AsrTokensJson tokensJsonPayload(const tessaro::ASRResult& result);

    // Compact JSON with "confidence" and "tokens"; nothing for a non-finite confidence or text
    // that is not UTF-8.
    std::optional<std::string> encoded() const;
};

}  // namespace morvane
