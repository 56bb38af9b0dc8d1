#pragma once

#include <optional>
#include <string>

#include "platform/foundation/JsonFwd.h"

namespace tessaro {

// Stage timings of one transcription. Serialized with the field names as keys; "gpuUtilization"
// only when present.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;   // seconds
    double encoderTime = 0;        // seconds
    double decoderTime = 0;        // seconds
    double totalProcessingTime = 0;  // seconds
    float rtfx = 0;                // multiple of real time
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent

    // Eight lines for people, without a trailing line feed.
    std::string summary() const;
};

void to_json(platform::foundation::Json& json, const ASRPerformanceMetrics& metrics);
// Throws platform::foundation::DecodingError when a required key is missing or mistyped.
void from_json(const platform::foundation::Json& json, ASRPerformanceMetrics& metrics);

}  // namespace tessaro
