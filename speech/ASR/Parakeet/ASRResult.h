#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/JsonFwd.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/ASRPerformanceMetrics.h"

namespace tessaro {

// The result of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio
    double processingTime = 0;  // seconds
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration / processingTime in 32-bit arithmetic; infinite (or NaN) when no time was taken.
    float rtfx() const;

    // A copy with a new text and term lists (an absent list replaces a present one).
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;
};

// The four optional fields are written only when present and read as absent when missing or null.
void to_json(platform::foundation::Json& json, const ASRResult& result);
void from_json(const platform::foundation::Json& json, ASRResult& result);

}  // namespace tessaro
