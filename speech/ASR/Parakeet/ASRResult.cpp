/*
 * Computes the real-time factor, makes rescored copies and converts results to and from JSON.
 */
#include "speech/ASR/Parakeet/ASRResult.h"

#include "platform/foundation/Json.h"

namespace tessaro {

using platform::foundation::decodeOptional;
using platform::foundation::decodeRequired;
using platform::foundation::Json;
using platform::foundation::jsonNumber;

// Example: 10 s of audio processed in 0.5 s gives 20.0f.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // The copy keeps confidence, duration, processing time, token timings and metrics.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(Json& json, const ASRResult& result) {
    json = Json::object();
    json["text"] = result.text;
    json["confidence"] = jsonNumber(result.confidence);
    json["duration"] = result.duration;
    json["processingTime"] = result.processingTime;
    if (result.tokenTimings) json["tokenTimings"] = *result.tokenTimings;
    if (result.performanceMetrics) json["performanceMetrics"] = *result.performanceMetrics;
    if (result.ctcDetectedTerms) json["ctcDetectedTerms"] = *result.ctcDetectedTerms;
    if (result.ctcAppliedTerms) json["ctcAppliedTerms"] = *result.ctcAppliedTerms;
}

void from_json(const Json& json, ASRResult& result) {
    // Decoding fills a local value and moves it in last, so a decode that throws leaves result
    // untouched.
    ASRResult decoded;
    decoded.text = decodeRequired<std::string>(json, "text");
    decoded.confidence = decodeRequired<float>(json, "confidence");
    decoded.duration = decodeRequired<double>(json, "duration");
    decoded.processingTime = decodeRequired<double>(json, "processingTime");
    decoded.tokenTimings = decodeOptional<std::vector<TokenTiming>>(json, "tokenTimings");
    decoded.performanceMetrics = decodeOptional<ASRPerformanceMetrics>(json, "performanceMetrics");
    decoded.ctcDetectedTerms = decodeOptional<std::vector<std::string>>(json, "ctcDetectedTerms");
    decoded.ctcAppliedTerms = decodeOptional<std::vector<std::string>>(json, "ctcAppliedTerms");
    result = std::move(decoded);
}

}  // namespace tessaro
