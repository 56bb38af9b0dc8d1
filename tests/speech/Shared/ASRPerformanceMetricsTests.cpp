/*
 * Checks ASRPerformanceMetrics' text summary and its JSON mapping. The summary prints times with
 * three decimals and rtfx and memory with one, and shows N/A when the GPU figure is absent. The
 * JSON form omits an absent gpuUtilization, round-trips the other six fields, and fails to decode
 * when a required key such as rtfx is missing.
 */
#include "speech/Shared/ASRPerformanceMetrics.h"

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"

namespace tessaro {
namespace {

using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::readJson;
using platform::foundation::writeJson;

TEST(ASRPerformanceMetrics, SummaryLines) {
    // Fields in declaration order: preprocessor, encoder, decoder and total times, then rtfx, peak
    // memory and GPU utilization.
    ASRPerformanceMetrics metrics{0.0123, 0.5, 0.25, 0.8, 41.3f, 612.4f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n"
              "- Total: 0.800s\n- RTFx: 41.3x real-time\n- Peak Memory: 612.4 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.5f;
    EXPECT_NE(metrics.summary().find("\n- GPU Utilization: 37.5%"), std::string::npos);
}

TEST(ASRPerformanceMetrics, JsonRoundTripAndKeyRules) {
    ASRPerformanceMetrics metrics{0.1, 0.2, 0.3, 0.6, 20.5f, 100.25f, std::nullopt};
    Json json = metrics;
    // Six keys, because the absent optional field is left out rather than written as null.
    EXPECT_EQ(json.size(), 6u);
    EXPECT_FALSE(json.contains("gpuUtilization"));
    auto back = readJson(writeJson(json)).get<ASRPerformanceMetrics>();
    EXPECT_FALSE(back.gpuUtilization);
    EXPECT_EQ(back.rtfx, 20.5f);
    EXPECT_EQ(back.totalProcessingTime, 0.6);

    metrics.gpuUtilization = 0.1f;
    json = metrics;
    // The float 0.1 must serialize as 0.1, not as its longer widened double value.
    EXPECT_EQ(writeJson(Json{{"g", json["gpuUtilization"]}}), "{\"g\":0.1}");
    EXPECT_EQ(json.get<ASRPerformanceMetrics>().gpuUtilization, 0.1f);

    json.erase("rtfx");
    EXPECT_THROW(json.get<ASRPerformanceMetrics>(), DecodingError);
}

}  // namespace
}  // namespace tessaro
