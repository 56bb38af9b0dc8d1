/*
 * These tests check the diarizer's result and setting types, each on its own. A
 * TimedSpeakerSegment draws a new id per construction and takes its duration as end minus start.
 * PipelineTimings derives totals, per-stage percentages and a bottleneck stage from six stage
 * times, and its JSON keeps the stored totals rather than recomputing them. The remaining tests
 * check that a DiarizationResult's optional parts stay empty, the DiarizerConfig defaults, and the
 * text, kind and detail of each DiarizerError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/foundation/Json.h"
#include "speech/Diarizer/DiarizationResult.h"
#include "speech/Diarizer/DiarizerConfig.h"
#include "speech/Diarizer/DiarizerError.h"
#include "speech/Diarizer/PipelineTimings.h"
#include "speech/Diarizer/TimedSpeakerSegment.h"

namespace tessaro {
namespace {

using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::OrderedJson;
using platform::foundation::readJson;
using platform::foundation::writeJson;

// The arguments are speaker id, embedding, start, end and quality score, and the duration is end
// minus start: 3.0 − 1.25 = 1.75.
TEST(TimedSpeakerSegment, EachConstructionDrawsItsOwnIdAndKeepsTheValues) {
    const TimedSpeakerSegment a("1", {0.5f, 0.5f}, 1.25f, 3.0f, 0.8f);
    const TimedSpeakerSegment b("1", {0.5f, 0.5f}, 1.25f, 3.0f, 0.8f);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.speakerId(), "1");
    EXPECT_EQ(a.embedding(), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(a.durationSeconds(), 1.75f);
    EXPECT_EQ(a.qualityScore(), 0.8f);
    // The duration is not clamped, so an end before the start gives a negative value.
    EXPECT_EQ(TimedSpeakerSegment("2", {}, 4.0f, 3.0f, 0).durationSeconds(), -1.0f);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double stages[6];
        double totalInference;
        double totalProcessing;  // NaN stands for "not a number expected"
        std::map<std::string, double> percentages;
        const char* bottleneck;
    };
    // The inference total is segmentation plus embedding extraction plus clustering, so 2 + 2 = 4
    // and 0 + 1 = 1, and a NaN in compilation stays out of it. The processing total sums all six
    // stages. Percentages are each stage over that total: 1 of 5 is 20 percent. With every stage
    // at 0, the first stage wins the bottleneck. With -1 first, the first 0 (Audio Loading) wins.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0, 0, {}, "Model Compilation"},
        // The tie between segmentation and embedding extraction goes to the earlier stage.
        {{1, 0, 2, 2, 0, 0},
         4,
         5,
         {{"Model Compilation", 20},
          {"Audio Loading", 0},
          {"Segmentation", 40},
          {"Embedding Extraction", 40},
          {"Speaker Clustering", 0},
          {"Post Processing", 0}},
         "Segmentation"},
        {{0, 0, 0, 0, 1, 3},
         1,
         4,
         {{"Model Compilation", 0},
          {"Audio Loading", 0},
          {"Segmentation", 0},
          {"Embedding Extraction", 0},
          {"Speaker Clustering", 25},
          {"Post Processing", 75}},
         "Post Processing"},
        // A negative total gives no percentages; a NaN stage never wins.
        {{-1, 0, 0, 0, 0, 0}, 0, -1, {}, "Audio Loading"},
        {{nan, 0, 0, 3, 0, 0}, 3, nan, {}, "Embedding Extraction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bottleneck);
        const PipelineTimings timings(c.stages[0], c.stages[1], c.stages[2], c.stages[3], c.stages[4], c.stages[5]);
        EXPECT_EQ(timings.totalInferenceSeconds(), c.totalInference);
        // NaN never compares equal to itself, so a NaN total is checked with isnan instead.
        if (std::isnan(c.totalProcessing)) {
            EXPECT_TRUE(std::isnan(timings.totalProcessingSeconds()));
        } else {
            EXPECT_EQ(timings.totalProcessingSeconds(), c.totalProcessing);
        }
        const auto percentages = timings.stagePercentages();
        // The size check ends the case before at() could throw on a label the result lacks.
        ASSERT_EQ(percentages.size(), c.percentages.size());
        for (const auto& [label, percent] : c.percentages) EXPECT_DOUBLE_EQ(percentages.at(label), percent) << label;
        EXPECT_EQ(timings.bottleneckStage(), c.bottleneck);
    }
}

TEST(PipelineTimings, JsonKeepsAllEightValuesAndTheStoredTotals) {
    const PipelineTimings timings(1, 0, 2, 2, 0, 0.5);
    // Conversion to Json is implicit, and comparison with the parsed text is by value, so key
    // order does not matter.
    const Json json = timings;
    EXPECT_EQ(json, readJson(R"({"modelCompilationSeconds":1,"audioLoadingSeconds":0,"segmentationSeconds":2,
        "embeddingExtractionSeconds":2,"speakerClusteringSeconds":0,"postProcessingSeconds":0.5,
        "totalInferenceSeconds":4,"totalProcessingSeconds":5.5})"));
    const auto back = readJson(writeJson(json)).get<PipelineTimings>();
    EXPECT_EQ(back.modelCompilationSeconds(), 1);
    EXPECT_EQ(back.postProcessingSeconds(), 0.5);
    EXPECT_EQ(back.totalInferenceSeconds(), 4);
    EXPECT_EQ(back.totalProcessingSeconds(), 5.5);

    // Decoding keeps whatever totals the JSON holds and does not recompute them from the stages. A
    // processing total of -3 then yields no percentages, as in the negative case above.
    Json disagreeing = json;
    disagreeing["totalInferenceSeconds"] = 100;
    disagreeing["totalProcessingSeconds"] = -3;
    const auto stored = disagreeing.get<PipelineTimings>();
    EXPECT_EQ(stored.totalInferenceSeconds(), 100);
    EXPECT_EQ(stored.totalProcessingSeconds(), -3);
    EXPECT_TRUE(stored.stagePercentages().empty());

    // Written in field order; read in any order (the sorted text above).
    const std::string ordered = writeJson(OrderedJson(timings));
    EXPECT_EQ(ordered, R"({"modelCompilationSeconds":1.0,"audioLoadingSeconds":0.0,"segmentationSeconds":2.0,)"
                       R"("embeddingExtractionSeconds":2.0,"speakerClusteringSeconds":0.0,"postProcessingSeconds":0.5,)"
                       R"("totalInferenceSeconds":4.0,"totalProcessingSeconds":5.5})");
    EXPECT_EQ(readJson(ordered).get<PipelineTimings>().totalProcessingSeconds(), 5.5);

    // A missing key and a string where a number belongs both make decoding throw DecodingError.
    Json missing = json;
    missing.erase("totalInferenceSeconds");
    EXPECT_THROW(missing.get<PipelineTimings>(), DecodingError);
    Json wrongType = json;
    wrongType["segmentationSeconds"] = "2";
    EXPECT_THROW(wrongType.get<PipelineTimings>(), DecodingError);
}

TEST(DiarizationResult, OptionalPartsStayAbsentUnlessFilled) {
    // The result holds segments, an optional speaker database and optional timings, and it is
    // built here with both options empty.
    DiarizationResult result{{TimedSpeakerSegment("S1", {}, 0, 1, 1)}, std::nullopt, std::nullopt};
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);
    result.speakerDatabase = std::map<std::string, std::vector<float>>{{"S1", {1.0f}}};
    result.timings = PipelineTimings(0, 0, 1, 1, 1, 0);
    EXPECT_EQ(result.timings->totalInferenceSeconds(), 3);
    EXPECT_EQ(result.segments.at(0).speakerId(), "S1");
}

TEST(DiarizerConfig, DefaultsMatchThePreset) {
    const DiarizerConfig config;
    EXPECT_EQ(config, DiarizerConfig::defaultConfig());
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    // Changing only debugMode breaks equality, so equality looks at that field.
    DiarizerConfig changed;
    changed.debugMode = true;
    EXPECT_NE(changed, DiarizerConfig::defaultConfig());
}

TEST(DiarizerError, EveryCaseDescribesItselfWithItsText) {
    using Case = DiarizerError::Case;
    struct Expected {
        DiarizerError error;
        Case kind;
        const char* description;
        const char* detail;
    };
    // Only processingFailed carries a detail, and its description is "Processing failed: "
    // followed by that detail. Every other case has an empty detail.
    const Expected cases[] = {
        {DiarizerError::processingFailed("abc"), Case::processingFailed, "Processing failed: abc", "abc"},
        {DiarizerError::notInitialized(), Case::notInitialized, "Diarization system not initialized. Call initialize() first.", ""},
        {DiarizerError::modelDownloadFailed(), Case::modelDownloadFailed, "Failed to download required models.", ""},
        {DiarizerError::modelCompilationFailed(), Case::modelCompilationFailed, "Failed to compile CoreML models.", ""},
        {DiarizerError::embeddingExtractionFailed(), Case::embeddingExtractionFailed,
         "Failed to extract speaker embedding from audio.", ""},
        {DiarizerError::invalidAudioData(), Case::invalidAudioData, "Invalid audio data provided.", ""},
        {DiarizerError::memoryAllocationFailed(), Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.", ""},
        {DiarizerError::invalidArrayBounds(), Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view.", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.kind(), c.kind) << c.description;
        EXPECT_EQ(c.error.detail(), c.detail) << c.description;
    }
}

}  // namespace
}  // namespace tessaro
