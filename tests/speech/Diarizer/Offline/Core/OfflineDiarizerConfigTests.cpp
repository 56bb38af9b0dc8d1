/*
 * Tests OfflineDiarizerConfig and OfflineDiarizationError. The tests check that the default equals
 * the community presets and that validate() throws an OfflineDiarizationError naming the first
 * failed check. They also check that NaN fails each floating-point check, that boundary values
 * pass, that sample counts truncate or refuse impossible windows, and that withSpeakers replaces
 * speaker counts. expectValidation applies one change to a default config and requires validate()
 * to throw the expected kind and exact description. Each table of ValidationCase is run through
 * it. The remaining tests check that the flat initialiser and accessors reach the nested parts,
 * and that error descriptions are a fixed prefix plus a message.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/ExpectErrorCase.h"

namespace tessaro {
namespace {

using Config = OfflineDiarizerConfig;
using OfflineErrorCase = OfflineDiarizationError::Case;

// what names the case in failure output. change mutates a default config. The last two fields are
// the kind and full description the thrown error must carry.
struct ValidationCase {
    const char* what;
    std::function<void(Config&)> change;
    OfflineErrorCase expectedCase;
    std::string expectedDescription;
};

void expectValidation(const ValidationCase& c) {
    // Starting from the defaults means only the fields that change touches can fail.
    Config config = Config::defaultConfig();
    c.change(config);
    try {
        config.validate();
        // Reaching this line means validate() accepted a config that should have been refused.
        ADD_FAILURE() << c.what << ": passed";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), c.expectedCase) << c.what;
        EXPECT_EQ(error.description(), c.expectedDescription) << c.what;
    }
}

TEST(OfflineDiarizerConfigTest, DefaultIsTheCommunityPresetsAndValidates) {
    const Config config = Config::defaultConfig();
    EXPECT_EQ(config, Config(Config::Segmentation::community(), Config::Embedding::community(),
                             Config::Clustering::community(), Config::VBx::community(),
                             Config::PostProcessing::community(), Config::Export::none()));
    EXPECT_EQ(config, Config());
    EXPECT_NO_THROW(config.validate());
    // 160000 samples is 10 s at 16000 Hz, and the step is 0.2 of that, 32000. The rate follows
    // from 0.99999 s giving 15999.84 samples below.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.5f);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy::none());
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);
}

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstFailedCheck) {
    const ValidationCase cases[] = {
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold above sqrt(2)", [](Config& c) { c.clustering.threshold = 1.5; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"threshold and Fa wrong: only check 1", [](Config& c) { c.clustering.threshold = -1; c.Fa() = 0; },
         OfflineErrorCase::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -1.0"},
        {"Fa and Fb wrong", [](Config& c) { c.Fa() = 0; c.Fb() = -0.5; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=-0.5)"},
        {"window 0", [](Config& c) { c.windowDuration() = 0; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](Config& c) { c.sampleRate() = 0; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio above 1", [](Config& c) { c.segmentationStepRatio() = 1.25; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.25"},
        {"batch size 0", [](Config& c) { c.embeddingBatchSize() = 0; }, OfflineErrorCase::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch size 33", [](Config& c) { c.embeddingBatchSize() = 33; }, OfflineErrorCase::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"no VBx iterations", [](Config& c) { c.maxVBxIterations() = 0; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](Config& c) { c.convergenceTolerance() = 0; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"negative min segment", [](Config& c) { c.minSegmentDuration() = -1; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"negative gap", [](Config& c) { c.minGapDuration() = -0.1; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"negative min on", [](Config& c) { c.segmentationMinDurationOn() = -1; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"negative min off", [](Config& c) { c.segmentationMinDurationOff() = -1; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        // The two thresholds are 32-bit floats and print at that width (1.1f, not 1.100000023841858).
        {"onset above 1", [](Config& c) { c.speechOnsetThreshold() = 1.1f; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.1"},
        {"offset above onset", [](Config& c) { c.speechOnsetThreshold() = 0.4f; c.speechOffsetThreshold() = 0.5f; },
         OfflineErrorCase::invalidConfiguration, "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
        {"offset 0.3 above onset 0.2", [](Config& c) { c.speechOnsetThreshold() = 0.2f; c.speechOffsetThreshold() = 0.3f; },
         OfflineErrorCase::invalidConfiguration, "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.3"},
        // The window must convert to a sample count: not infinite, not beyond 64 bits.
        {"infinite window", [](Config& c) { c.windowDuration() = std::numeric_limits<double>::infinity(); },
         OfflineErrorCase::invalidConfiguration, "Invalid configuration: segmentation window must be a finite sample count, got inf"},
        {"enormous window", [](Config& c) { c.windowDuration() = 1e300; }, OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation window must be a finite sample count, got 1.6e+304"},
        {"window just past 2^63 samples", [](Config& c) { c.windowDuration() = 9223372036854775808.0; c.sampleRate() = 1; },
         OfflineErrorCase::invalidConfiguration,
         "Invalid configuration: segmentation window must be a finite sample count, got 9.223372036854776e+18"},
    };
    // A case that throws no error, or the wrong one, is reported but does not stop the loop.
    for (const auto& c : cases) expectValidation(c);
}

TEST(OfflineDiarizerConfigTest, NaNFailsEveryFloatingPointCheck) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanFloat = std::numeric_limits<float>::quiet_NaN();
    const auto invalid = [](const std::string& message) { return "Invalid configuration: " + message; };
    const ValidationCase cases[] = {
        {"threshold", [=](Config& c) { c.clusteringThreshold() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("clustering.threshold must be within (0, sqrt(2)], got nan")},
        {"Fa", [=](Config& c) { c.Fa() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("clustering warm-start Fa/Fb must be positive (Fa=nan, Fb=0.8)")},
        {"Fb", [=](Config& c) { c.Fb() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)")},
        {"window", [=](Config& c) { c.windowDuration() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("segmentation.windowDurationSeconds must be positive, got nan")},
        {"step ratio", [=](Config& c) { c.segmentationStepRatio() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("segmentation.stepRatio must be within (0, 1], got nan")},
        {"tolerance", [=](Config& c) { c.convergenceTolerance() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("convergenceTolerance must be positive")},
        {"min segment", [=](Config& c) { c.minSegmentDuration() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("embedding.minSegmentDuration must be >= 0")},
        {"gap", [=](Config& c) { c.minGapDuration() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("minGapDuration must be >= 0")},
        {"min on", [=](Config& c) { c.segmentationMinDurationOn() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("segmentation.minDurationOn must be >= 0")},
        {"min off", [=](Config& c) { c.segmentationMinDurationOff() = nan; }, OfflineErrorCase::invalidConfiguration,
         invalid("segmentation.minDurationOff must be >= 0")},
        {"onset", [=](Config& c) { c.speechOnsetThreshold() = nanFloat; }, OfflineErrorCase::invalidConfiguration,
         invalid("speechOnsetThreshold must be within [0, 1], got nan")},
        {"offset", [=](Config& c) { c.speechOffsetThreshold() = nanFloat; }, OfflineErrorCase::invalidConfiguration,
         invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got nan")},
    };
    for (const auto& c : cases) expectValidation(c);
}

TEST(OfflineDiarizerConfigTest, BoundaryValuesPass) {
    const std::function<void(Config&)> passing[] = {
        [](Config& c) { c.clusteringThreshold() = 1.4142135623730951; },
        [](Config& c) { c.clusteringThreshold() = 1.2; },
        [](Config& c) { c.segmentationStepRatio() = 1; },
        [](Config& c) { c.speechOnsetThreshold() = 0.5f; c.speechOffsetThreshold() = 0.5f; },
        [](Config& c) { c.speechOnsetThreshold() = 0; c.speechOffsetThreshold() = 0; },
        [](Config& c) { c.embeddingBatchSize() = 1; },
        [](Config& c) { c.minSegmentDuration() = 0; c.minGapDuration() = 0; },
        // Neither the speaker counts nor the export path are checked.
        [](Config& c) { c = c.withSpeakers(-3, -7); c.embeddingExportPath() = ""; },
    };
    // The index identifies the failing lambda.
    for (size_t i = 0; i < std::size(passing); ++i) {
        Config config = Config::defaultConfig();
        passing[i](config);
        EXPECT_NO_THROW(config.validate()) << "case " << i;
    }
}

TEST(OfflineDiarizerConfigTest, SampleCountsTruncateAndRefuseWhatNoIntegerHolds) {
    Config config = Config::defaultConfig();
    // 0.000001 × 160000 = 0.16 samples.
    config.segmentationStepRatio() = 0.000001;  // 0.16 samples truncates to 0 and is raised to 1
    EXPECT_EQ(config.samplesPerStep(), 1);

    config = Config::defaultConfig();
    config.windowDuration() = 0.99999;  // 15999.84 samples
    EXPECT_EQ(config.samplesPerWindow(), 15999);
    // The step is taken from the truncated window count, not from 15999.84 samples.
    EXPECT_EQ(config.samplesPerStep(), 3199);  // 0.2 × 15999 = 3199.8

    // Without validation the counts refuse too, so no stage converts an impossible window.
    config = Config::defaultConfig();
    config.windowDuration() = std::numeric_limits<double>::infinity();
    for (const auto& count : {std::function<void()>([&] { config.samplesPerWindow(); }),
                              std::function<void()>([&] { config.samplesPerStep(); })}) {
        // Each count must fail with the same description that validate() gives for this window.
        EXPECT_THAT(count, testing::failsWith(
                               "Invalid configuration: segmentation window must be a finite sample count, got inf"));
    }
    config = Config::defaultConfig();
    config.segmentationStepRatio() = 1e300;
    EXPECT_THAT([&] { config.samplesPerStep(); },
                testing::failsWith("Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1e+300"));
}

TEST(OfflineDiarizerConfigTest, WithSpeakersKeepsOnlyTheLastKindOfCount) {
    const Config base = Config::defaultConfig();
    // withSpeakers(n) sets the exact count and clears min and max, overriding the earlier bounds.
    const Config exact = base.withSpeakers(2, 5).withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);

    // withSpeakers(min, max) sets the bounds and clears any exact count.
    const Config bounded = base.withSpeakers(3).withSpeakers(2, 5);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 5);

    // An absent minimum stays absent rather than taking a default.
    const Config upperOnly = base.withSpeakers(std::nullopt, 4);
    EXPECT_FALSE(upperOnly.clustering.minSpeakers);
    EXPECT_EQ(upperOnly.clustering.maxSpeakers, 4);
    // The original is untouched.
    EXPECT_EQ(base, Config::defaultConfig());
}

TEST(OfflineDiarizerConfigTest, FlatInitialiserAndAccessorsReachTheirFields) {
    // Sets every FlatSettings field to a non-default value, so a field mapped to the wrong nested
    // part would break the equality below.
    const Config config(Config::FlatSettings{
        .clusteringThreshold = 0.7,
        .Fa = 0.1,
        .Fb = 0.9,
        .windowDuration = 5.0,
        .sampleRate = 8000,
        .segmentationStepRatio = 0.5,
        .embeddingBatchSize = 16,
        .embeddingExcludeOverlap = false,
        .embeddingSkipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(0.9f),
        .minSegmentDuration = 0.5,
        .minGapDuration = 0.2,
        .exclusiveSegments = false,
        .speechOnsetThreshold = 0.6f,
        .speechOffsetThreshold = 0.4f,
        .segmentationMinDurationOn = 0.3,
        .segmentationMinDurationOff = 0.4,
        .maxVBxIterations = 7,
        .convergenceTolerance = 0.01,
        .embeddingExportPath = "/tmp/embeddings.json",
    });
    Config expected;
    // The aggregate order is window, sample rate, minDurationOn, minDurationOff, step ratio, onset
    // and offset, as the values 0.3, 0.4 and 0.5 show.
    expected.segmentation = {5.0, 8000, 0.3, 0.4, 0.5, 0.6f, 0.4f};
    // The order is batch size, excludeOverlap, minSegmentDuration and skip strategy.
    expected.embedding = {16, false, 0.5, Config::EmbeddingSkipStrategy::maskSimilarity(0.9f)};
    expected.clustering = {0.7, 0.1, 0.9, std::nullopt, std::nullopt, std::nullopt};
    expected.vbx = {7, 0.01};
    expected.postProcessing = {0.2, false};
    expected.exportSettings = {"/tmp/embeddings.json"};
    EXPECT_EQ(config, expected);
    // 5.0 s × 8000 Hz = 40000 samples, and × 0.5 = 20000 per step.
    EXPECT_EQ(config.samplesPerWindow(), 40000);
    EXPECT_EQ(config.samplesPerStep(), 20000);

    // A flat accessor writes through to its part.
    Config written = Config::defaultConfig();
    // The accessors return references into the nested parts, so assigning through them changes the
    // config.
    written.embeddingSkipStrategy() = Config::EmbeddingSkipStrategy::maskSimilarity(0.8f);
    written.exclusiveSegments() = false;
    written.embeddingExcludeOverlap() = false;
    EXPECT_EQ(written.embedding.skipStrategy.kind, Config::EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_EQ(written.embedding.skipStrategy.threshold, 0.8f);
    EXPECT_FALSE(written.postProcessing.exclusiveSegments);
    EXPECT_FALSE(written.embedding.excludeOverlap);
    // Defaults of the flat initialiser are the presets.
    EXPECT_EQ(Config(Config::FlatSettings{}), Config::defaultConfig());
}

TEST(OfflineDiarizationErrorTest, DescriptionsArePrefixAndMessage) {
    struct Case {
        // Holds the error object together with the kind and description it must report.
        OfflineDiarizationError error;
        OfflineDiarizationError::Case kind;
        std::string description;
    };
    const Case cases[] = {
        {OfflineDiarizationError::modelNotLoaded("m"), OfflineDiarizationError::Case::modelNotLoaded, "Model not loaded: m"},
        {OfflineDiarizationError::invalidConfiguration("c"), OfflineDiarizationError::Case::invalidConfiguration,
         "Invalid configuration: c"},
        {OfflineDiarizationError::invalidBatchSize("b"), OfflineDiarizationError::Case::invalidBatchSize,
         "Invalid batch size: b"},
        {OfflineDiarizationError::processingFailed("p"), OfflineDiarizationError::Case::processingFailed,
         "Processing failed: p"},
        {OfflineDiarizationError::exportFailed("e"), OfflineDiarizationError::Case::exportFailed,
         "Failed to export data: e"},
        {OfflineDiarizationError::noSpeechDetected(), OfflineDiarizationError::Case::noSpeechDetected,
         "No speech detected in audio"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // what() returns the same text as the description.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

}  // namespace
}  // namespace tessaro
