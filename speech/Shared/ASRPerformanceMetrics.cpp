/*
 * Renders one transcription's stage timings as readable text and maps them to and from a JSON
 * object with one key per field.
 */
#include "speech/Shared/ASRPerformanceMetrics.h"

#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"

namespace tessaro {

using platform::foundation::decodeOptional;
using platform::foundation::decodeRequired;
using platform::foundation::formatC;
using platform::foundation::Json;
using platform::foundation::jsonNumber;

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n";
    // Times print with three decimals, so 1.23456 becomes "1.235s"; the float ratios below are
    // cast to double for the printf-style formatter, so an rtfx of 23.456 prints "23.5x
    // real-time".
    text += formatC("- Preprocessor: %.3fs\n", preprocessorTime);
    text += formatC("- Encoder: %.3fs\n", encoderTime);
    text += formatC("- Decoder: %.3fs\n", decoderTime);
    text += formatC("- Total: %.3fs\n", totalProcessingTime);
    text += formatC("- RTFx: %.1fx real-time\n", static_cast<double>(rtfx));
    text += formatC("- Peak Memory: %.1f MB\n", static_cast<double>(peakMemoryMB));
    text += "- GPU Utilization: ";
    // %% yields a literal percent sign, so 42.26 prints "42.3%"; an absent value prints N/A, and
    // as the last line it gets no line feed.
    text += gpuUtilization ? formatC("%.1f%%", static_cast<double>(*gpuUtilization)) : "N/A";
    return text;
}

void to_json(Json& json, const ASRPerformanceMetrics& metrics) {
    json = Json::object();
    json["preprocessorTime"] = metrics.preprocessorTime;
    json["encoderTime"] = metrics.encoderTime;
    json["decoderTime"] = metrics.decoderTime;
    json["totalProcessingTime"] = metrics.totalProcessingTime;
    json["rtfx"] = jsonNumber(metrics.rtfx);
    json["peakMemoryMB"] = jsonNumber(metrics.peakMemoryMB);
    // An absent value leaves the key out entirely rather than writing null.
    if (metrics.gpuUtilization) json["gpuUtilization"] = jsonNumber(*metrics.gpuUtilization);
}

void from_json(const Json& json, ASRPerformanceMetrics& metrics) {
    // Decodes into a local and assigns only at the end, so a throw on any key leaves the caller's
    // metrics unchanged.
    ASRPerformanceMetrics decoded;
    decoded.preprocessorTime = decodeRequired<double>(json, "preprocessorTime");
    decoded.encoderTime = decodeRequired<double>(json, "encoderTime");
    decoded.decoderTime = decodeRequired<double>(json, "decoderTime");
    decoded.totalProcessingTime = decodeRequired<double>(json, "totalProcessingTime");
    decoded.rtfx = decodeRequired<float>(json, "rtfx");
    decoded.peakMemoryMB = decodeRequired<float>(json, "peakMemoryMB");
    // A missing gpuUtilization decodes to empty instead of throwing.
    decoded.gpuUtilization = decodeOptional<float>(json, "gpuUtilization");
    metrics = decoded;
}

}  // namespace tessaro
