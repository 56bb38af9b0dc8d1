/*
 * Table-driven tests of the speaker-clustering helpers: cosine distance, embedding checks,
 * blending and averaging, the assign-or-update decision, closest-speaker search, speaker creation,
 * the bounded raw-embedding history and speaker merging. Each case runs inside its own LogCapture,
 * so the standard-error text of the call is checked, either as exactly empty or as containing a
 * line built by utilitiesLine. The fixtures supply axis-aligned embeddings, speakers and
 * timestamped histories, so expected distances, blends and orders follow from simple unit vectors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/system/SecureRandom.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "tests/support/LogCapture.h"
#include "tests/support/diarizer/SpeakerFixtures.h"

namespace tessaro {
namespace {

using platform::foundation::Uuid;
using testing::axisEmbedding;
using testing::axisHistory;
using testing::axisSpeaker;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::secondsSinceEpoch;
using testing::timestampSeconds;
using AssignmentConfig = SpeakerUtilities::AssignmentConfig;
using CreationCase = SpeakerUtilities::SpeakerCreationResult::Case;

using testing::infinity;
// NaN fails every comparison, so feeding it as a component or a duration shows which check catches
// it and what it logs.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The standard-error line of a warning or an error of the utilities.
std::string utilitiesLine(const char* level, const std::string& message) {
    // Tests match this with HasSubstr, so any other text around the formatted line in the captured
    // output is not compared.
    return testing::consoleLine(level, "SpeakerUtilities", message);
}

TEST(SpeakerUtilities, CosineDistance) {
    std::vector<float> nearUnit = {1.0004f, 0, 0};  // sum of squares within 0.001 of 1
    struct Case {
        const char* what;
        std::vector<float> a;
        std::vector<float> b;
        float expected;
        std::string logLine;
    };
    // Expected values follow from unit directions: negation gives 2 and orthogonal axes give 1.
    // {2, 0} against {0, -1} has dot product 0, so the lengths do not matter and the distance is
    // 1. Every failure returns infinity; a length mismatch or empty input logs an ERROR, and a
    // zero vector only a WARN.
    const Case cases[] = {
        {"itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 0, ""},
        {"negation", {0.6f, 0.8f}, {-0.6f, -0.8f}, 2, ""},
        {"orthogonal", axisEmbedding(0), axisEmbedding(1), 1, ""},
        {"norm 2 divided out", {2, 0}, {0, -1}, 1, ""},
        {"norm 3 against its direction", {0, 3, 0}, {0, 1, 0}, 0, ""},
        // Taken as unit length: the plain dot product 0.60024 is the similarity.
        {"near-unit vectors", nearUnit, {0.6f, 0.8f, 0}, 1 - 1.0004f * 0.6f, ""},
        {"different lengths", axisEmbedding(0), axisEmbedding(0, 192), infinity,
         utilitiesLine("ERROR", "Invalid embeddings: a.count=256, b.count=192")},
        {"empty", {}, {}, infinity, utilitiesLine("ERROR", "Invalid embeddings: a.count=0, b.count=0")},
        {"zero vector", {0, 0}, {1, 0}, infinity, utilitiesLine("WARN", "Zero magnitude embedding detected")},
    };
    // An empty logLine demands that nothing at all reaches standard error, so a silent success is
    // checked as strictly as a logged failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.expected);
        const auto stderrText = capture.standardErrorText();
        if (c.logLine.empty()) {
            EXPECT_EQ(stderrText, "");
        } else {
            EXPECT_THAT(stderrText, HasSubstr(c.logLine));
        }
    }
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    struct Case {
        const char* what;
        std::vector<float> embedding;
        float minMagnitude;
        bool expected;
        std::string logLine;
    };
    // The {3, 4} rows put the norm 5 on either side of the minimum: 4.9 passes and 5 fails, so the
    // norm must exceed the minimum. A NaN component makes the norm NaN, and that fails the
    // magnitude test before the finiteness test. An infinite component gives an infinite norm,
    // which passes the magnitude test and is then caught as NaN or Inf.
    const Case cases[] = {
        {"valid", {3, 4}, 4.9f, true, ""},
        {"empty", {}, 0.1f, false, utilitiesLine("ERROR", "Empty embedding")},
        {"norm equal to the minimum", {3, 4}, 5, false, utilitiesLine("WARN", "Low magnitude embedding: 5.0")},
        {"all zero", {0, 0, 0}, 0.1f, false, utilitiesLine("WARN", "Low magnitude embedding: 0.0")},
        {"small", {0.05f, 0}, 0.1f, false, utilitiesLine("WARN", "Low magnitude embedding: 0.05")},
        {"NaN", {1, nan}, 0.1f, false, utilitiesLine("WARN", "Low magnitude embedding: nan")},
        {"infinity", {1, infinity}, 0.1f, false, utilitiesLine("ERROR", "Embedding contains NaN or Inf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        EXPECT_EQ(SpeakerUtilities::validateEmbedding(c.embedding, c.minMagnitude), c.expected);
        if (c.logLine.empty()) {
            EXPECT_EQ(capture.standardErrorText(), "");
        } else {
            EXPECT_THAT(capture.standardErrorText(), HasSubstr(c.logLine));
        }
    }
}

TEST(SpeakerUtilities, UpdateEmbeddingBlendsUnitVectors) {
    // Both inputs are scaled to unit length first, (1, 0) and (0, 1). A weight of 0.5 then gives
    // (0.5, 0.5), and renormalising that yields √0.5 in each component.
    const auto blended = SpeakerUtilities::updateEmbedding({2, 0}, {0, 5}, 0.5f);
    ASSERT_TRUE(blended);
    EXPECT_FLOAT_EQ((*blended)[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*blended)[1], std::sqrt(0.5f));

    const std::string refused = utilitiesLine("ERROR", "Invalid embeddings for update");
    // The three refused pairs are an empty current vector, a length mismatch of 2 against 3, and a
    // fresh vector whose norm is only 0.01; all log the same error.
    for (const auto& [current, fresh] :
         {std::pair<std::vector<float>, std::vector<float>>{{}, {1, 0}}, {{1, 0}, {1, 0, 0}}, {{1, 0}, {0.01f, 0}}}) {
        LogCapture capture;
        EXPECT_FALSE(SpeakerUtilities::updateEmbedding(current, fresh, 0.5f));
        EXPECT_THAT(capture.standardErrorText(), HasSubstr(refused));
    }
}

TEST(SpeakerUtilities, AverageEmbeddingsSkipsForeignLengths) {
    // {9, 9, 9} differs in length from the first entry and is skipped. The mean of the unit
    // vectors (1, 0) and (0, 1), renormalised, is (√0.5, √0.5).
    const auto average = SpeakerUtilities::averageEmbeddings({{2, 0}, {0, 2}, {9, 9, 9}});
    ASSERT_TRUE(average);
    EXPECT_FLOAT_EQ((*average)[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*average)[1], std::sqrt(0.5f));
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // An empty first entry yields no average even though a usable {1, 0} follows.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}));
}

TEST(SpeakerUtilities, ShouldAssignSpeakerWithTheDesktopPreset) {
    struct Case {
        float distance;
        float duration;
        bool assign;
        bool update;
        float confidence;
        const char* reason;
    };
    // Confidence is 1 − distance in every row. Distance 0.1 assigns at any duration but updates
    // only at 4 s, not at 2 s. Updates happen at 0.4 and 0.45 but not at 0.5, and 0.5 s is too
    // short to assign. Distance 0.5 still assigns while 0.65 and 0.7 are too far.
    const Case cases[] = {
        {0.1f, 2, true, false, 0.9f, "Very high confidence match"},
        {0.1f, 4, true, true, 0.9f, "Very high confidence match"},
        {0.1f, 0.1f, true, false, 0.9f, "Very high confidence match"},
        {0.4f, 5, true, true, 0.6f, "Sufficient confidence and duration"},
        {0.5f, 5, true, false, 0.5f, "Sufficient confidence and duration"},
        {0.45f, 4, true, true, 0.55f, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, 0.5f, "Duration too short"},
        {0.7f, 10, false, false, 0.3f, "Distance too far"},
        {0.65f, 10, false, false, 0.35f, "Distance too far"},
    };
    // The table is the desktop preset; this line pins current() to the macOS preset's assignment
    // distance.
    EXPECT_EQ(AssignmentConfig::current().maxDistanceForAssignment, AssignmentConfig::macOS().maxDistanceForAssignment);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " / " + std::to_string(c.duration));
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::current());
        EXPECT_EQ(decision.shouldAssign, c.assign);
        EXPECT_EQ(decision.shouldUpdate, c.update);
        EXPECT_FLOAT_EQ(decision.confidence, c.confidence);
        EXPECT_EQ(decision.reason, c.reason);
    }
    // The phone preset assigns less far.
    EXPECT_EQ(SpeakerUtilities::shouldAssignSpeaker(0.6f, 5, AssignmentConfig::iOS()).reason, std::string("Distance too far"));
}

TEST(SpeakerUtilities, FindClosestSpeakerKeepsTheFirstOfEqualCandidates) {
    // "far" lies on axis 1 at distance 1, while "a" and "b" both sit at distance 0; the tie must
    // resolve to the earlier candidate.
    const auto found = SpeakerUtilities::findClosestSpeaker(
        axisEmbedding(0), {axisSpeaker("far", 1), axisSpeaker("a", 0), axisSpeaker("b", 0)});
    ASSERT_TRUE(found.speaker);
    EXPECT_EQ(found.speaker->id(), "a");
    EXPECT_FLOAT_EQ(found.distance, 0);

    // The capture keeps the length-mismatch error from cosineDistance off the test output; a
    // 192-long embedding never matches, and both that case and an empty list report infinity.
    LogCapture capture;
    Speaker odd("odd", std::nullopt, axisEmbedding(0, 192));
    const auto none = SpeakerUtilities::findClosestSpeaker(axisEmbedding(0), {odd});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, infinity);
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(axisEmbedding(0), {}).distance, infinity);
}

TEST(SpeakerUtilities, SpeakerCreationValidatesDurationThenEmbedding) {
    struct Case {
        float duration;
        std::vector<float> embedding;
        const char* reason;
    };
    // Duration is checked before the embedding. NaN is reported as below the minimum, so the check
    // rejects any duration that is not at least 4.0, and exactly 4.0 passes. Only then does the
    // all-zero embedding fail the quality checks.
    const Case cases[] = {
        {3.9f, axisEmbedding(0), "Duration 3.9 < minimum 4.0"},
        {2.5f, axisEmbedding(0), "Duration 2.5 < minimum 4.0"},
        {nan, axisEmbedding(0), "Duration nan < minimum 4.0"},
        {4.0f, std::vector<float>(256, 0.0f), "Invalid embedding: failed quality checks"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const auto result =
            SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, c.duration, c.embedding, AssignmentConfig::macOS());
        EXPECT_EQ(result.kind, CreationCase::failure);
        EXPECT_EQ(result.reason, c.reason);
        // createSpeaker fails for the same inputs, and the shared log line carries the validation
        // reason verbatim.
        EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, c.duration, c.embedding, AssignmentConfig::macOS()));
        EXPECT_THAT(capture.standardErrorText(),
                    HasSubstr(utilitiesLine("ERROR", std::string("Failed to create speaker: ") + c.reason)));
    }

    // {0, 3, 4} has norm 5 and is stored normalised as (0, 0.6, 0.8). Without a name the default
    // is "Speaker " plus the id, and both timestamps come from one instant.
    const auto result = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 4.0f, {0, 3, 4}, AssignmentConfig::macOS());
    ASSERT_EQ(result.kind, CreationCase::success);
    EXPECT_EQ(result.params->name, "Speaker 7");
    EXPECT_EQ(result.params->createdAt, result.params->updatedAt);
    EXPECT_FLOAT_EQ(result.params->embedding[1], 0.6f);

    // A speaker built directly starts with one update, an empty raw history and no permanence, and
    // it keeps the given name and duration.
    const auto speaker = SpeakerUtilities::createSpeaker("7", std::string("Ada"), 5.0f, {0, 3, 4}, AssignmentConfig::macOS());
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->id(), "7");
    EXPECT_EQ(speaker->name, "Ada");
    EXPECT_EQ(speaker->duration, 5.0f);
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
    EXPECT_FLOAT_EQ(speaker->currentEmbedding[2], 0.8f);
}

TEST(SpeakerUtilities, AddRawEmbeddingAtTheHistoryEdges) {
    constexpr size_t newEntry = SIZE_MAX;
    struct Case {
        size_t historySize;
        int64_t capacity;
        size_t expectedSize;
        bool shouldRecalculate;
        size_t expectedFront;  // index into the old history, or newEntry
    };
    // One entry at most is removed per call, even from a history beyond the capacity.
    const Case cases[] = {
        {0, 50, 1, false, newEntry}, {1, 50, 2, false, 0}, {2, 50, 3, true, 0},
        {50, 50, 50, true, 1},       {3, 1, 3, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.historySize) + " entries, capacity " + std::to_string(c.capacity));
        const auto history = axisHistory(c.historySize, 0, 0);
        const auto segment = platform::system::makeUuid();
        const auto added =
            SpeakerUtilities::addRawEmbedding(history, segment, {0, 0, 0, 2}, secondsSinceEpoch(99), c.capacity);
        ASSERT_TRUE(added);
        ASSERT_EQ(added->updated.size(), c.expectedSize);
        EXPECT_EQ(added->shouldRecalculate, c.shouldRecalculate);
        EXPECT_EQ(added->updated.back().segmentId(), segment);
        EXPECT_EQ(added->updated.back().embedding(), (std::vector<float>{0, 0, 0, 1}));
        EXPECT_EQ(added->updated.front().segmentId(),
                  c.expectedFront == newEntry ? segment : history[c.expectedFront].segmentId());
        // The input history is left as it was; the result is a new vector.
        EXPECT_EQ(history.size(), c.historySize);
    }
    // No room at all: nothing, rather than removing from a possibly empty history.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, Uuid(), {1, 0}, secondsSinceEpoch(0), 0));
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(axisHistory(2, 0, 0), Uuid(), {1, 0}, secondsSinceEpoch(0), -3));

    LogCapture capture;
    const auto segment = *Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // A zero embedding is refused, and the warning prints the segment id in upper case.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, segment, {0, 0}, secondsSinceEpoch(0), 50));
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(utilitiesLine("WARN", "Invalid embedding for segment E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
}

TEST(SpeakerUtilities, RemoveRawEmbedding) {
    const auto history = axisHistory(2, 0, 0);
    // Removing one of two entries leaves one entry and asks for recalculation; removing the last
    // entry asks for none. An unknown id returns the history unchanged with nothing removed.
    const auto first = SpeakerUtilities::removeRawEmbedding(history, history[0].segmentId());
    ASSERT_TRUE(first.removed);
    EXPECT_EQ(first.removed->segmentId(), history[0].segmentId());
    EXPECT_EQ(first.updated.size(), 1u);
    EXPECT_TRUE(first.shouldRecalculate);

    const auto last = SpeakerUtilities::removeRawEmbedding(first.updated, history[1].segmentId());
    EXPECT_TRUE(last.removed);
    EXPECT_TRUE(last.updated.empty());
    EXPECT_FALSE(last.shouldRecalculate);

    const auto missing = SpeakerUtilities::removeRawEmbedding(history, platform::system::makeUuid());
    EXPECT_FALSE(missing.removed);
    EXPECT_EQ(missing.updated.size(), 2u);
    EXPECT_FALSE(missing.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
    const auto segment = platform::system::makeUuid();
    // The main embedding on axis 0 is blended at 0.5 with the segment on axis 1, giving (√0.5,
    // √0.5). The history grows from 2 to 3 entries, and the duration becomes 3.0 + 1.5 = 4.5.
    const auto result = SpeakerUtilities::updateSpeakerWithSegment(axisEmbedding(0), axisHistory(2, 0, 0), 3.0f, 1.5f,
                                                                   axisEmbedding(1), segment, 0.5f, 1.0f);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->updatedMainEmbedding);
    EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[1], std::sqrt(0.5f));
    EXPECT_EQ(result->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId(), segment);
    EXPECT_EQ(result->updatedDuration, 4.5f);
    EXPECT_TRUE(result->shouldRecalculate);

    // Without a main embedding the history and duration still advance.
    const auto withoutMain =
        SpeakerUtilities::updateSpeakerWithSegment({}, {}, 0, 2.0f, axisEmbedding(1), segment, 0.5f, 1.0f);
    ASSERT_TRUE(withoutMain);
    EXPECT_FALSE(withoutMain->updatedMainEmbedding);
    EXPECT_EQ(withoutMain->updatedRawEmbeddings.size(), 1u);
    EXPECT_EQ(withoutMain->updatedDuration, 2.0f);
    EXPECT_FALSE(withoutMain->shouldRecalculate);

    LogCapture capture;
    // A 0.5 s segment is refused without writing anything to standard error. A 2 s segment with an
    // all-zero embedding is refused as well.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axisEmbedding(0), {}, 0, 0.5f, axisEmbedding(1), segment,
                                                            0.5f, 1.0f));
    EXPECT_EQ(capture.standardErrorText(), "");
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axisEmbedding(0), {}, 0, 2.0f,
                                                            std::vector<float>(256, 0.0f), segment, 0.5f, 1.0f));
}

TEST(SpeakerUtilities, MergeSpeakers) {
    struct Case {
        size_t each;
        int64_t capacity;
        std::vector<double> expectedSeconds;
    };
    // With 30 + 30 entries and capacity 50, the result is the newest fifty, newest first: 129 down
    // to 100, then 29 down to 10. When 10 + 10 fit, the two histories are simply concatenated in
    // their own order.
    std::vector<double> newestFifty;  // the first history at 0…29, the second at 100…129
    for (int s = 129; s >= 100; --s) newestFifty.push_back(s);
    for (int s = 29; s >= 10; --s) newestFifty.push_back(s);
    std::vector<double> concatenated;
    for (int s = 0; s < 10; ++s) concatenated.push_back(s);
    for (int s = 100; s < 110; ++s) concatenated.push_back(s);
    // Capacities 0 and −1 leave no entries. The durations still add to 3.5, and a new main
    // embedding exists only when entries remain.
    const Case cases[] = {{30, 50, newestFifty}, {10, 50, concatenated}, {0, 50, {}}, {3, 0, {}}, {3, -1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.each) + " + " + std::to_string(c.each) + ", capacity " +
                     std::to_string(c.capacity));
        const auto merged = SpeakerUtilities::mergeSpeakers(axisHistory(c.each, 0, 0), 1.5f,
                                                            axisHistory(c.each, 100, 100), 2.0f, c.capacity);
        EXPECT_EQ(timestampSeconds(merged.mergedRaw), c.expectedSeconds);
        EXPECT_EQ(merged.mergedDuration, 3.5f);
        EXPECT_EQ(merged.newMainEmbedding.has_value(), !c.expectedSeconds.empty());
    }
}

}  // namespace
}  // namespace tessaro
