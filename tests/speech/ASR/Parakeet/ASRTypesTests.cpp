/*
 * Checks the Parakeet value types: the sample and frame arithmetic of ASRConstants, the defaults
 * and concurrency clamp of ASRConfig, and the real-time factor, JSON encoding and rescoring copy
 * of ASRResult. It also checks the messages of ASRError. The JSON tests round-trip through
 * writeJson and readJson, so an optional field must survive both encoding and decoding, and
 * malformed input must surface as DecodingError.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/ASRResult.h"

namespace tessaro {
namespace {

using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::readJson;
using platform::foundation::writeJson;

// Sets only the four required fields, leaving timings, metrics and term lists at their defaults
// for the JSON and rescoring tests.
ASRResult makeResult(std::string text, float confidence, double duration, double processingTime) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = confidence;
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

TEST(ASRConstants, EncoderFramesAndMinimumSamples) {
    // Encoder frames are the sample count divided by 1280 and rounded up, so 1281 needs 2 frames
    // and 240000 / 1280 = 187.5 gives 188.
    const std::pair<int64_t, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected);
    // The minimum is 0.3 s at the given rate, rounded down, so 11025 × 0.3 = 3307.5 gives 3307.
    const std::pair<int, int> minimum[] = {{16000, 4800}, {8000, 2400}, {44100, 13230}, {11025, 3307}};
    for (auto [rate, expected] : minimum) EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), expected);
}

TEST(ASRConfig, DefaultsAndConcurrencyClamp) {
    const auto& config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.encoderHiddenSize, 1024);
    EXPECT_EQ(config.parallelChunkConcurrency, 4);
    EXPECT_TRUE(config.streamingEnabled);
    EXPECT_EQ(config.streamingThreshold, 480000);
    EXPECT_EQ(config.tdtConfig.blankId, 8192);
    EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.tdtConfig.maxTokensPerChunk, 150);
    // Concurrency below 1 is stored as 1 and larger values are kept, so -3 and 0 both become 1
    // while 8 stays 8.
    const std::pair<int64_t, int64_t> clamps[] = {{-3, 1}, {0, 1}, {1, 1}, {8, 8}};
    for (auto [given, stored] : clamps) {
        EXPECT_EQ(ASRConfig(16000, TdtConfig{}, 1024, given, false, 0).parallelChunkConcurrency, stored);
    }
}

// rtfx is duration over processing time, so 10.0 / 0.5 = 20. A zero processing time gives infinity
// and 0 / 0 gives NaN rather than an error.
TEST(ASRResult, RealTimeFactor) {
    EXPECT_EQ((makeResult("", 1, 10.0, 0.5).rtfx()), 20.0f);
    EXPECT_TRUE(std::isinf(makeResult("", 1, 10.0, 0.0).rtfx()));
    EXPECT_TRUE(std::isnan(makeResult("", 1, 0.0, 0.0).rtfx()));
}

TEST(ASRResult, JsonKeysAndRoundTrip) {
    ASRResult bare = makeResult("hello", 0.9f, 2.0, 0.1);
    Json json = bare;
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // With every optional field empty only the four required keys appear, so empty optionals are
    // left out rather than written as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "duration", "processingTime", "text"}));
    auto back = readJson(writeJson(json)).get<ASRResult>();
    EXPECT_EQ(back.text, "hello");
    EXPECT_EQ(back.confidence, 0.9f);
    EXPECT_FALSE(back.tokenTimings || back.performanceMetrics || back.ctcDetectedTerms || back.ctcAppliedTerms);

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{"\xE2\x96\x81hi", 42, 0.08, 0.16, 0.75f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 20.0f, 10.0f, std::nullopt};
    full.ctcDetectedTerms = std::vector<std::string>{"Tessaro"};
    // The empty term list must still be present and empty after decoding, distinct from an absent
    // list.
    full.ctcAppliedTerms = std::vector<std::string>{};
    auto decoded = readJson(writeJson(full)).get<ASRResult>();
    ASSERT_TRUE(decoded.tokenTimings);
    EXPECT_EQ((*decoded.tokenTimings)[0].token, "\xE2\x96\x81hi");
    EXPECT_EQ((*decoded.tokenTimings)[0].tokenId, 42);
    EXPECT_EQ((*decoded.tokenTimings)[0].endTime, 0.16);
    EXPECT_EQ((*decoded.tokenTimings)[0].confidence, 0.75f);
    EXPECT_EQ(decoded.performanceMetrics->rtfx, 20.0f);
    EXPECT_EQ(*decoded.ctcDetectedTerms, std::vector<std::string>{"Tessaro"});
    EXPECT_TRUE(decoded.ctcAppliedTerms && decoded.ctcAppliedTerms->empty());
}

TEST(ASRResult, DecodingRules) {
    // An explicit null for tokenTimings decodes as absent. A missing or wrongly typed text, an
    // incomplete token timing or a non-string term makes the whole decode throw.
    auto nullTimings = readJson(R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":null})");
    EXPECT_FALSE(nullTimings.get<ASRResult>().tokenTimings);
    const char* broken[] = {
        R"({"confidence":1,"duration":1,"processingTime":1})",
        R"({"text":3,"confidence":1,"duration":1,"processingTime":1})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"a"}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})",
    };
    for (const char* text : broken) EXPECT_THROW(readJson(text).get<ASRResult>(), DecodingError) << text;
}

TEST(ASRResult, WithRescoringReplacesOnlyTextAndTerms) {
    ASRResult result = makeResult("old", 0.5f, 3.0, 0.2);
    result.tokenTimings = std::vector<TokenTiming>{{"a", 1, 0, 0.08, 0.5f}};
    result.ctcDetectedTerms = std::vector<std::string>{"x"};
    // Passing no terms clears both term lists on the copy, while timings and confidence carry
    // over. The source result keeps its own text and terms.
    auto copy = result.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(copy.text, "new");
    EXPECT_FALSE(copy.ctcDetectedTerms || copy.ctcAppliedTerms);
    EXPECT_EQ(copy.tokenTimings->size(), 1u);
    EXPECT_EQ(copy.confidence, 0.5f);
    EXPECT_EQ(result.text, "old");
    EXPECT_TRUE(result.ctcDetectedTerms);
}

TEST(ASRError, Descriptions) {
    using platform::foundation::PlatformError;
    using platform::foundation::PlatformException;
    auto underlying = std::make_exception_ptr(PlatformException(PlatformError::noSuchFile("/a/b.wav")));
    // Errors built with an underlying exception append its message after a colon, and
    // unsupportedPlatform returns its message unchanged.
    const std::pair<ASRError, std::string> cases[] = {
        {ASRError::processingFailed("x"), "ASR processing failed: x"},
        {ASRError::unsupportedPlatform("needs more"), "needs more"},
        {ASRError::streamingConversionFailed(underlying),
         "Streaming audio conversion failed: The file \xE2\x80\x9C" "b.wav\xE2\x80\x9D couldn\xE2\x80\x99t be opened "
         "because there is no such file."},
        {ASRError::fileAccessFailed("/a/b.wav", underlying),
         "Failed to access audio file at /a/b.wav: The file \xE2\x80\x9C" "b.wav\xE2\x80\x9D couldn\xE2\x80\x99t be "
         "opened because there is no such file."},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
    // kind() reports which case built the error.
    EXPECT_EQ(ASRError::fileAccessFailed("/x", underlying).kind(), ASRError::Case::fileAccessFailed);
}

}  // namespace
}  // namespace tessaro
