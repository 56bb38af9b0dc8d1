/*
 * Tests how SpeakerManager assigns embeddings to speakers. assignSpeaker normalizes the embedding
 * and measures its distance to every stored profile. It joins the nearest profile only when that
 * distance is strictly under the speaker threshold, and otherwise creates a new numbered speaker
 * if the segment is long enough. The fixture sets the speaker threshold at 1.2 and the embedding
 * threshold at 0.8 times the configured clustering threshold. A match between the two thresholds
 * only adds duration, while a match under both also refines the profile. Every test builds a fresh
 * manager, so created ids start again at "1".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/DiarizerConfig.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "tests/support/LogCapture.h"
#include "tests/support/diarizer/SpeakerFixtures.h"

namespace tessaro {
namespace {

using platform::system::LogType;
using testing::axisEmbedding;
using testing::axisSpeaker;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::embeddingAtCosine;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::UnorderedElementsAre;

using testing::infinity;

// The database as the online pipeline builds it from the default configuration.
class SpeakerManagerAssignment : public ::testing::Test {
protected:
    // With the default clustering threshold of 0.7 this gives 0.84 for joining a speaker and 0.56
    // for refining its embedding.
    SpeakerManagerAssignment()
        : manager_(DiarizerConfig::defaultConfig().clusteringThreshold * 1.2f,
                   DiarizerConfig::defaultConfig().clusteringThreshold * 0.8f,
                   DiarizerConfig::defaultConfig().minSpeechDuration,
                   DiarizerConfig::defaultConfig().minEmbeddingUpdateDuration) {}

    // Creates a speaker along the axis and returns its id.
    std::string create(size_t axis) {
        // Five seconds is well over the one-second minimum, so the call is never refused for being
        // too short.
        const auto speaker = manager_.assignSpeaker(axisEmbedding(axis), 5.0f, 1.0f);
        // An empty string marks a refused assignment, so a test comparing against "1" or "2" fails
        // visibly instead of dereferencing null.
        return speaker ? speaker->id() : "";
    }

    // Rebuilt for each test, so the id counter and the database start empty.
    SpeakerManager manager_;
};

TEST_F(SpeakerManagerAssignment, ThresholdsFollowTheConfiguration) {
    EXPECT_EQ(manager_.speakerThreshold(), 0.7f * 1.2f);
    EXPECT_EQ(manager_.embeddingThreshold(), 0.7f * 0.8f);
    EXPECT_EQ(manager_.minSpeechDuration(), 1.0f);
    EXPECT_EQ(manager_.minEmbeddingUpdateDuration(), 2.0f);
    manager_.setSpeakerThreshold(0.5f);
    manager_.setEmbeddingThreshold(0.25f);
    // The integer arguments are stored and read back as floats.
    manager_.setMinSpeechDuration(3);
    manager_.setMinEmbeddingUpdateDuration(4);
    EXPECT_EQ(manager_.speakerThreshold(), 0.5f);
    EXPECT_EQ(manager_.embeddingThreshold(), 0.25f);
    EXPECT_EQ(manager_.minSpeechDuration(), 3.0f);
    EXPECT_EQ(manager_.minEmbeddingUpdateDuration(), 4.0f);
}

TEST_F(SpeakerManagerAssignment, FirstSpeakerIsCreatedAndThenUpdated) {
    LogCapture capture;
    const auto created = manager_.assignSpeaker(axisEmbedding(0), 1.5f, 0.9f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_EQ(created->duration, 1.5f);
    EXPECT_FALSE(created->isPermanent);
    // With no stored speakers there is nothing to compare against, so the closest distance is
    // logged as infinite.
    EXPECT_THAT(capture.messages(LogType::info), Contains("Created new speaker 1 (distance to closest: inf)"));

    // The same embedding is at distance 0, under both thresholds, so speaker 1 is updated: count
    // 1→2, history 1→2, duration 1.5+1.5=3.0.
    const auto updated = manager_.assignSpeaker(axisEmbedding(0), 1.5f, 0.9f);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id(), "1");
    EXPECT_EQ(updated->updateCount, 2);
    EXPECT_EQ(updated->rawEmbeddings.size(), 2u);
    EXPECT_EQ(updated->duration, 3.0f);
    // The mean of two identical unit vectors is that vector, and blending it with itself changes
    // nothing.
    EXPECT_EQ(updated->currentEmbedding, axisEmbedding(0));
    EXPECT_EQ(manager_.speakerCount(), 1);

    // Axis 1 is orthogonal to axis 0, at distance 1.0 and over 0.84, so a second speaker is
    // created and numbering continues.
    EXPECT_EQ(create(1), "2");
}

TEST_F(SpeakerManagerAssignment, OtherLengthsAreRefusedWithoutTouchingTheCounters) {
    // The sizes on either side of the required 256.
    for (size_t size : {255u, 257u}) {
        LogCapture capture;
        EXPECT_FALSE(manager_.assignSpeaker(std::vector<float>(size, 1.0f), 5.0f, 1.0f));
        EXPECT_THAT(capture.standardErrorText(),
                    HasSubstr(testing::consoleLine("ERROR", "SpeakerManager",
                                                   "Invalid embedding size: " + std::to_string(size))));
    }
    // Refused calls consume no id: the first accepted one still gets "1".
    EXPECT_EQ(manager_.speakerCount(), 0);
    EXPECT_EQ(create(0), "1");
}

TEST_F(SpeakerManagerAssignment, ShortSpeechCreatesNothing) {
    LogCapture capture;
    // With no speaker to join a new one would be needed, but 0.5 s is under the 1.0 s minimum, so
    // nothing is returned.
    EXPECT_FALSE(manager_.assignSpeaker(axisEmbedding(0), 0.5f, 1.0f));
    EXPECT_EQ(manager_.speakerCount(), 0);
    EXPECT_THAT(capture.messages(LogType::debug), Contains("Audio segment too short (0.5s) to create new speaker"));
    // Exactly the minimum is enough.
    EXPECT_TRUE(manager_.assignSpeaker(axisEmbedding(0), 1.0f, 1.0f));
    EXPECT_EQ(manager_.speakerCount(), 1);
}

TEST_F(SpeakerManagerAssignment, ADistanceEqualToTheThresholdIsFoundButNotAssigned) {
    ASSERT_EQ(create(0), "1");
    const auto query = embeddingAtCosine(0, 1, 0.5f);
    const auto stored = manager_.getSpeaker("1")->currentEmbedding;
    // The assignment compares its normalized embedding; take the threshold from that very distance.
    const auto normalized = VDSPOperations::l2Normalize(query);
    // Using the computed distance instead of a literal 0.5 keeps rounding from pushing it to
    // either side of the threshold.
    const float distance = SpeakerUtilities::cosineDistance(normalized, stored);

    // findSpeaker accepts a distance equal to its threshold.
    const auto found = manager_.findSpeaker(normalized, distance);
    EXPECT_EQ(found.id, std::optional<std::string>("1"));
    EXPECT_EQ(found.distance, distance);

    // assignSpeaker needs a distance strictly under the override, so the equal distance creates
    // speaker "2" instead.
    const auto assigned = manager_.assignSpeaker(query, 2.0f, 1.0f, distance);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->id(), "2");
    // Speaker 1 got no update from the refused match.
    EXPECT_EQ(manager_.getSpeaker("1")->updateCount, 1);
}

TEST_F(SpeakerManagerAssignment, BetweenTheThresholdsOnlyDurationAndDateChange) {
    ASSERT_EQ(create(0), "1");
    const auto before = *manager_.getSpeaker("1");
    // Distance 0.7: under the assignment threshold 0.84, over the embedding threshold 0.56.
    const auto assigned = manager_.assignSpeaker(embeddingAtCosine(0, 1, 0.3f), 2.0f, 1.0f);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->id(), "1");
    EXPECT_EQ(assigned->duration, before.duration + 2.0f);
    // Greater-or-equal, because the clock may not advance between the two calls.
    EXPECT_GE(assigned->updatedAt, before.updatedAt);
    EXPECT_EQ(assigned->currentEmbedding, before.currentEmbedding);
    EXPECT_EQ(assigned->rawEmbeddings.size(), before.rawEmbeddings.size());
    EXPECT_EQ(assigned->updateCount, before.updateCount);

    // Distance 0.5, under both: the profile is refined.
    const auto refined = manager_.assignSpeaker(embeddingAtCosine(0, 1, 0.5f), 2.0f, 1.0f);
    ASSERT_TRUE(refined);
    EXPECT_EQ(refined->updateCount, 2);
    EXPECT_EQ(refined->rawEmbeddings.size(), 2u);
    // The history's normalized mean m of e0 and v = (0.5, √0.75) is (√0.75, 0.5); the profile keeps
    // nine tenths of it and takes one tenth of v: normalize(0.9 m + 0.1 v).
    const double mx = std::sqrt(0.75), my = 0.5;
    const double bx = 0.9 * mx + 0.1 * 0.5, by = 0.9 * my + 0.1 * std::sqrt(0.75);
    const double norm = std::sqrt(bx * bx + by * by);
    ASSERT_EQ(refined->currentEmbedding.size(), 256u);
    EXPECT_NEAR(refined->currentEmbedding[0], bx / norm, 1e-6);
    EXPECT_NEAR(refined->currentEmbedding[1], by / norm, 1e-6);
    // Components outside axes 0 and 1 stay zero, since both inputs lie in that plane.
    EXPECT_EQ(refined->currentEmbedding[2], 0.0f);
}

TEST_F(SpeakerManagerAssignment, AThresholdOverrideOfZeroNeverAssigns) {
    ASSERT_EQ(create(0), "1");
    // No distance is strictly below 0, so even an identical embedding at distance 0 creates a new
    // speaker.
    const auto again = manager_.assignSpeaker(axisEmbedding(0), 2.0f, 1.0f, 0.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), "2");
    EXPECT_EQ(manager_.speakerCount(), 2);
}

TEST_F(SpeakerManagerAssignment, AnAllZeroEmbeddingMakesAProfileNothingJoins) {
    LogCapture capture;
    // A zero vector cannot be normalized: the manager warns, stores it unchanged and adds no
    // history entry.
    const auto silent = manager_.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f, 1.0f);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->currentEmbedding, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(silent->rawEmbeddings.empty());
    // Axis 0 does not join the zero profile; it becomes speaker "2" and profile 1 keeps its single
    // update.
    EXPECT_EQ(create(0), "2");
    EXPECT_EQ(manager_.getSpeaker("1")->updateCount, 1);
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(testing::consoleLine("WARN", "SpeakerUtilities", "Zero magnitude embedding detected")));
}

TEST_F(SpeakerManagerAssignment, ANewNameNamesTheCreatedSpeaker) {
    // The name argument applies only when a speaker is created.
    const auto named = manager_.assignSpeaker(axisEmbedding(0), 2.0f, 1.0f, std::nullopt, std::string("Host"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "Host");
    // An existing speaker keeps its name.
    EXPECT_EQ(manager_.assignSpeaker(axisEmbedding(0), 2.0f, 1.0f, std::nullopt, std::string("Guest"))->name, "Host");
}

TEST_F(SpeakerManagerAssignment, SearchesCompareInclusivelyAndSortByDistance) {
    // Distances to axis 0: "far" 1.0, "a" and "b" 0.3 each, "near" 0.1.
    manager_.upsertSpeaker(axisSpeaker("far", 2));
    manager_.upsertSpeaker(Speaker("a", std::nullopt, embeddingAtCosine(0, 1, 0.7f)));
    manager_.upsertSpeaker(Speaker("near", std::nullopt, embeddingAtCosine(0, 3, 0.9f)));
    manager_.upsertSpeaker(Speaker("b", std::nullopt, embeddingAtCosine(0, 4, 0.7f)));

    // With a limit of 0.5 "far" is excluded, and the rest come back in ascending order of
    // distance.
    const auto matches = manager_.findMatchingSpeakers(axisEmbedding(0), 0.5f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].id, "near");
    EXPECT_NEAR(matches[0].distance, 0.1f, 1e-6f);
    EXPECT_NEAR(matches[1].distance, 0.3f, 1e-6f);
    // "a" and "b" tie at 0.3, so their order is not fixed.
    EXPECT_EQ(matches[1].distance, matches[2].distance);
    EXPECT_THAT((std::vector<std::string>{matches[1].id, matches[2].id}), UnorderedElementsAre("a", "b"));

    const auto nearest = manager_.findSpeaker(axisEmbedding(0));
    EXPECT_EQ(nearest.id, std::optional<std::string>("near"));
    // 0.05 is under the nearest distance of 0.1, so no id is returned and the distance reported is
    // infinity.
    const auto none = manager_.findSpeaker(axisEmbedding(0), 0.05f);
    EXPECT_FALSE(none.id);
    EXPECT_EQ(none.distance, infinity);
    // Axis 5 is orthogonal to every stored embedding, so all distances are 1.0 and none is within
    // 0.5.
    EXPECT_TRUE(manager_.findMatchingSpeakers(axisEmbedding(5), 0.5f).empty());
}

TEST_F(SpeakerManagerAssignment, ReadAccessors) {
    manager_.upsertSpeaker(axisSpeaker("2", 0));
    manager_.upsertSpeaker(axisSpeaker("10", 1));
    // Canonically equivalent ids sort together by their NFC form, then by their own code points.
    manager_.upsertSpeaker(axisSpeaker("\xC3\xA9", 2));   // é precomposed
    manager_.upsertSpeaker(axisSpeaker("e\xCC\x81", 3));  // e + combining acute
    manager_.upsertSpeaker(axisSpeaker("f", 4));
    // Ids compare as text, so "10" precedes "2". Both spellings of é normalize to U+00E9, which
    // sorts after "f". The decomposed one comes first because its own first code point 'e' is
    // below U+00E9.
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("10", "2", "f", "e\xCC\x81", "\xC3\xA9"));
    EXPECT_EQ(manager_.speakerCount(), 5);
    EXPECT_EQ(manager_.getAllSpeakers().size(), 5u);
    EXPECT_EQ(manager_.getAllSpeakers().at("10").currentEmbedding, axisEmbedding(1));
    EXPECT_EQ(manager_.getSpeakerList().size(), 5u);
    EXPECT_TRUE(manager_.hasSpeaker("10"));
    EXPECT_FALSE(manager_.hasSpeaker("3"));
    EXPECT_FALSE(manager_.getSpeaker("3"));
    // Speaker "2" lies on axis 0, so its first component is 1; "f" matches by id.
    EXPECT_THAT(manager_.findSpeakers([](const Speaker& s) { return s.currentEmbedding[0] == 1.0f || s.id() == "f"; }),
                UnorderedElementsAre("2", "f"));
    // Orthogonal unit vectors have cosine 0, so their distance is 1.
    EXPECT_EQ(manager_.cosineDistance(axisEmbedding(0), axisEmbedding(1)), 1.0f);
}

TEST_F(SpeakerManagerAssignment, ConcurrentAssignmentsKeepEachVoiceTogether) {
    // One distinct voice per thread: each ends as one profile that took every one of its updates.
    constexpr int voices = 4;
    constexpr int assignmentsPerVoice = 25;
    std::vector<std::thread> threads;
    for (int voice = 0; voice < voices; ++voice) {
        threads.emplace_back([this, voice] {
            // Different axes are at distance 1.0 from each other, so no voice can join another
            // voice's profile. Each voice creates once and then updates 24 times.
            for (int i = 0; i < assignmentsPerVoice; ++i) manager_.assignSpeaker(axisEmbedding(voice), 2.0f, 1.0f);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto speakers = manager_.getSpeakerList();
    ASSERT_EQ(speakers.size(), static_cast<size_t>(voices));
    for (const auto& speaker : speakers) EXPECT_EQ(speaker.updateCount, assignmentsPerVoice);
    // The threads may create in any order, but the four ids are always 1 to 4 and are listed in
    // sorted order.
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("1", "2", "3", "4"));
}

}  // namespace
}  // namespace tessaro
