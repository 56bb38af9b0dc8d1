/*
 * Pins the VAD value types: the defaults of VadConfig, VadState and VadStreamState, and the
 * durations and derived sample counts of VadSegmentationConfig. It also covers how that config
 * turns a detector threshold into an onset and offset, the range checks of its constructor,
 * VadSegment's sample arithmetic and VadError's texts. Out-of-range constructor arguments must
 * throw std::invalid_argument with a message naming the field. Sample counts assume 16000 samples
 * per second.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/VAD/VadConfig.h"
#include "speech/VAD/VadError.h"
#include "speech/VAD/VadSegmentationConfig.h"
#include "speech/VAD/VadTypes.h"

namespace tessaro {
namespace {

// Infinity is refused for the other durations but means no limit for maxSpeechDuration.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr float floatNaN = std::numeric_limits<float>::quiet_NaN();

TEST(VadTypesTest, DefaultsAndInitialStates) {
    const VadConfig config = VadConfig::defaultConfig();
    EXPECT_FLOAT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);

    const VadState state = VadState::initial();
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    // The context buffer holds contextLength samples, 64, which the streaming test shows placed
    // ahead of each model call's audio.
    EXPECT_EQ(state.context, std::vector<float>(VadState::contextLength, 0.0f));
    EXPECT_EQ(VadState::contextLength, 64);

    const VadStreamState stream = VadStreamState::initial();
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);
    // The stream's model state starts with the same 64-sample context as VadState::initial().
    EXPECT_EQ(stream.modelState.context.size(), 64u);

    // Aggregate order: kind, sample index, optional seconds.
    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 10, std::nullopt};
    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 20, 0.5};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
}

// The sample counts the durations give with the defaults; segmentation's longest speech is
// derived from maxSpeechSamples (224000 − 4096 − 2 × 1600 = 216704).
TEST(VadTypesTest, DefaultSegmentationConfig) {
    const auto config = VadSegmentationConfig::defaultConfig();
    EXPECT_DOUBLE_EQ(config.minSpeechDuration(), 0.15);
    EXPECT_DOUBLE_EQ(config.minSilenceDuration(), 0.75);
    EXPECT_DOUBLE_EQ(config.maxSpeechDuration(), 14.0);
    EXPECT_DOUBLE_EQ(config.speechPadding(), 0.1);
    EXPECT_FLOAT_EQ(config.silenceThresholdForSplit(), 0.3f);
    EXPECT_FALSE(config.negativeThreshold().has_value());
    EXPECT_FLOAT_EQ(config.negativeThresholdOffset(), 0.15f);
    EXPECT_DOUBLE_EQ(config.minSilenceAtMaxSpeech(), 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech());

    // Each count is seconds × 16000: 0.15 gives 2400, 0.75 gives 12000, 0.1 gives 1600, 0.098
    // gives 1568 and 14 gives 224000.
    EXPECT_EQ(config.minSpeechSamples(), 2400);
    EXPECT_EQ(config.minSilenceSamples(), 12000);
    EXPECT_EQ(config.speechPaddingSamples(), 1600);
    EXPECT_EQ(config.minSilenceAtMaxSpeechSamples(), 1568);
    EXPECT_EQ(config.maxSpeechSamples(), 224000);
    // An infinite maxSpeechDuration has no sample count, so the limit is absent.
    EXPECT_EQ(VadSegmentationConfig(0.15, 0.75, infinity).maxSpeechSamples(), std::nullopt);
}

TEST(VadTypesTest, ThresholdPairs) {
    // Per case: the negative threshold and offset given to the config, the detector threshold
    // passed in, and the onset and offset expected back.
    const struct {
        std::optional<float> negativeThreshold;
        float offset;
        float detectorThreshold;
        float onset;
        float offThreshold;
    } cases[] = {
        {std::nullopt, 0.15f, 0.85f, 0.85f, 0.7f},
        {0.5f, 0.15f, 0.85f, 0.65f, 0.5f},
        {0.95f, 0.15f, 0.85f, 1.0f, 0.95f},  // the onset is capped at 1
        {std::nullopt, 0.15f, 0.1f, 0.1f, 0.01f},  // the offset is raised to 0.01
        {std::nullopt, 0.0f, 0.6f, 0.6f, 0.6f},
    };
    // Worked rows: without a negative threshold the onset is the detector threshold and the offset
    // is 0.85 − 0.15 = 0.7; with 0.5 the offset is 0.5 and the onset 0.5 + 0.15 = 0.65; 0.95 +
    // 0.15 caps at 1; 0.1 − 0.15 is raised to 0.01; a zero offset makes both 0.6.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.negativeThreshold) + " " + std::to_string(c.detectorThreshold));
        // The two arguments after negativeThresholdOffset keep their defaults.
        const VadSegmentationConfig config(0.15, 0.75, 14.0, 0.1, 0.3f, c.negativeThreshold, c.offset);
        const auto pair = config.speechThresholds(c.detectorThreshold);
        EXPECT_FLOAT_EQ(pair.onset, c.onset);
        EXPECT_FLOAT_EQ(pair.offset, c.offThreshold);
        // effectiveNegativeThreshold must agree with the pair's offset in every row.
        EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(c.detectorThreshold), c.offThreshold);
    }
}

TEST(VadTypesTest, CheckedInitializerRefusesValuesOutOfRange) {
    // The bound 576460752303423.5 seconds in the messages is, times 16000, about 2^63, so every
    // accepted finite duration converts to an int64 sample count; that is why 1e300 is refused
    // although finite. maxSpeechDuration alone must be above 0 and also accepts inf.
    const struct {
        const char* name;
        std::function<VadSegmentationConfig()> make;
        const char* message;  // nullptr: only the field's name is checked
    } cases[] = {
        {"minSpeechDuration negative", [] { return VadSegmentationConfig(-0.1); }, nullptr},
        {"minSpeechDuration NaN", [] { return VadSegmentationConfig(notANumber); },
         "VadSegmentationConfig.minSpeechDuration is nan; allowed: finite seconds from 0 to below 576460752303423.5"},
        {"minSilenceDuration infinite", [] { return VadSegmentationConfig(0.15, infinity); },
         "VadSegmentationConfig.minSilenceDuration is inf; allowed: finite seconds from 0 to below 576460752303423.5"},
        {"minSilenceDuration too long for a sample count", [] { return VadSegmentationConfig(0.15, 1e300); },
         "VadSegmentationConfig.minSilenceDuration is 1e+300; allowed: finite seconds from 0 to below "
         "576460752303423.5"},
        {"maxSpeechDuration zero", [] { return VadSegmentationConfig(0.15, 0.75, 0.0); },
         "VadSegmentationConfig.maxSpeechDuration is 0.0; allowed: seconds above 0 and below 576460752303423.5, or "
         "inf for no limit"},
        {"maxSpeechDuration NaN", [] { return VadSegmentationConfig(0.15, 0.75, notANumber); }, nullptr},
        {"maxSpeechDuration negative infinity", [] { return VadSegmentationConfig(0.15, 0.75, -infinity); }, nullptr},
        {"maxSpeechDuration finite but too long", [] { return VadSegmentationConfig(0.15, 0.75, 1e300); }, nullptr},
        {"speechPadding infinite", [] { return VadSegmentationConfig(0.15, 0.75, 14, infinity); }, nullptr},
        {"speechPadding negative", [] { return VadSegmentationConfig(0.15, 0.75, 14, -1); }, nullptr},
        {"silenceThresholdForSplit above 1", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.5f); },
         "VadSegmentationConfig.silenceThresholdForSplit is 1.5; allowed: 0 to 1"},
        {"silenceThresholdForSplit NaN", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, floatNaN); }, nullptr},
        {"negativeThreshold below 0",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, -0.25f); },
         "VadSegmentationConfig.negativeThreshold is -0.25; allowed: absent or 0 to 1"},
        {"negativeThreshold NaN", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, floatNaN); }, nullptr},
        {"negativeThresholdOffset negative",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.5f); },
         "VadSegmentationConfig.negativeThresholdOffset is -0.5; allowed: at least 0"},
        {"negativeThresholdOffset NaN",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, floatNaN); }, nullptr},
        {"minSilenceAtMaxSpeech infinite",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, infinity); }, nullptr},
        {"minSilenceAtMaxSpeech negative",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -0.01); }, nullptr},
    };
    // Each factory must throw std::invalid_argument: an accepted value adds a failure, and any
    // other exception type escapes the loop and fails the test. Cases with a message compare it
    // whole, the rest only its "VadSegmentationConfig.<field> is " prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The field is the case name up to its first space, so every case name must begin with the
        // exact field name.
        const std::string field = std::string(c.name).substr(0, std::string(c.name).find(' '));
        try {
            c.make();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            } else {
                EXPECT_THAT(error.what(), ::testing::StartsWith("VadSegmentationConfig." + field + " is "));
            }
        }
    }
}

TEST(VadTypesTest, CheckedInitializerAcceptsTheEdgesOfEachRange) {
    // Every lower edge is accepted: zero durations, a zero split threshold, negative threshold and
    // offset, and inf for maxSpeechDuration.
    const VadSegmentationConfig unlimited(0.0, 0.0, infinity, 0.0, 0.0f, 0.0f, 0.0f, 0.0, false);
    EXPECT_EQ(unlimited.maxSpeechSamples(), std::nullopt);
    EXPECT_EQ(unlimited.minSilenceSamples(), 0);
    EXPECT_FALSE(unlimited.useMaxPossibleSilenceAtMaxSpeech());

    // 1e14 s is inside the bound and gives 1.6e18 samples; an infinite negativeThresholdOffset
    // passes since it need only be at least 0.
    const VadSegmentationConfig upper(1e14, 1e14, 1e14, 1e14, 1.0f, 1.0f, std::numeric_limits<float>::infinity(), 1e14);
    EXPECT_EQ(upper.minSilenceSamples(), 1'600'000'000'000'000'000);
    EXPECT_EQ(upper.maxSpeechSamples(), 1'600'000'000'000'000'000);
    // An infinite offset leaves the onset at its cap and the offset at its floor.
    EXPECT_FLOAT_EQ(upper.speechThresholds(0.85f).onset, 1.0f);
    // Without a negative threshold, 0.85 minus an infinite offset falls far below zero, and the
    // floor holds the result at 0.01.
    EXPECT_FLOAT_EQ(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt,
                                          std::numeric_limits<float>::infinity())
                        .effectiveNegativeThreshold(0.85f),
                    0.01f);
}

TEST(VadTypesTest, SegmentSampleArithmetic) {
    const VadSegment segment{1.0, 2.5};
    // duration is end minus start in seconds.
    EXPECT_DOUBLE_EQ(segment.duration(), 1.5);
    // With no argument the rate is 16000, so 1.0 s is sample 16000 and 2.5 s sample 40000.
    EXPECT_EQ(segment.startSample(), 16000);
    EXPECT_EQ(segment.endSample(), 40000);
    EXPECT_EQ(segment.sampleCount(), 24000);
    // A rate of 8000 halves each count.
    EXPECT_EQ(segment.startSample(8000), 8000);
    EXPECT_EQ(segment.sampleCount(8000), 12000);
    // Each end is truncated before the difference: 0.95 s and 1.94 s at 10 Hz are 9 and 19, not 9.9.
    EXPECT_EQ((VadSegment{0.95, 1.94}.sampleCount(10)), 10);
}

TEST(VadTypesTest, ErrorDescriptions) {
    const struct {
        VadError error;
        VadError::Case kind;
        const char* description;
    } cases[] = {
        {VadError::modelProcessingFailed("No VAD output"), VadError::Case::modelProcessingFailed,
         "Model processing failed: No VAD output"},
        {VadError::modelProcessingFailed(""), VadError::Case::modelProcessingFailed, "Model processing failed: "},
        {VadError::notInitialized(), VadError::Case::notInitialized, "VAD system not initialized"},
        {VadError::modelLoadingFailed(), VadError::Case::modelLoadingFailed, "Failed to load VAD model"},
    };
    for (const auto& c : cases) {
        // Each factory sets the kind, and what() gives the fixed description, with the detail
        // after "Model processing failed: " even when the detail is empty.
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // detail() returns the text given to the factory unchanged.
    EXPECT_EQ(VadError::modelProcessingFailed("detail").detail(), "detail");
}

}  // namespace
}  // namespace tessaro
