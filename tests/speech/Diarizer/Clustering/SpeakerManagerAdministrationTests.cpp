/*
 * Exercises how SpeakerManager administers speaker profiles: seeding known speakers under each
 * initialization mode, upserting, merging, and removing by id, by inactivity or by predicate. It
 * also covers permanence flags, reset, segment reassignment and statistics, and how each of these
 * moves the counter that names new speakers. Profiles are built along separate axes, and new ids
 * are read by assigning an embedding along a fresh axis. Log capture checks info messages and the
 * warning and error lines written to standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/system/SecureRandom.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/diarizer/SpeakerFixtures.h"

namespace tessaro {
namespace {

using platform::foundation::Uuid;
using platform::system::LogType;
using testing::axisEmbedding;
using testing::axisEntry;
using testing::axisSpeaker;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::embeddingAtCosine;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::secondsSinceEpoch;
using ::testing::UnorderedElementsAre;
using Mode = SpeakerInitializationMode;

// Builds the standard-error line expected for a message of the given level from the SpeakerManager
// category.
std::string managerLine(const char* level, const std::string& message) {
    return testing::consoleLine(level, "SpeakerManager", message);
}

Speaker permanentSpeaker(const std::string& id, size_t axis) {
    Speaker speaker = axisSpeaker(id, axis);
    speaker.isPermanent = true;
    return speaker;
}

class SpeakerManagerAdministration : public ::testing::Test {
protected:
    // The id the assignment gives the next new voice (along an axis no profile uses).
    std::string nextCreatedId() {
        // Each call takes the next axis, so no two calls share one; an empty result means
        // assignSpeaker created no speaker.
        const auto speaker = manager_.assignSpeaker(axisEmbedding(nextFreeAxis_++), 5.0f, 1.0f);
        return speaker ? speaker->id() : "";
    }

    SpeakerManager manager_{0.84f, 0.56f, 1.0f, 2.0f};
    size_t nextFreeAxis_ = 100;
};

TEST_F(SpeakerManagerAdministration, SeedingSetsTheNextIdAfterTheLargestAccepted) {
    LogCapture capture;
    // Ids 3 and 7 are accepted, so the next created id is 7 + 1 = 8.
    manager_.initializeKnownSpeakers({axisSpeaker("3", 0), axisSpeaker("7", 1)}, Mode::skip, true);
    EXPECT_THAT(capture.messages(LogType::info), Contains("Initialized known speaker: 3 with 0 raw embeddings"));
    EXPECT_THAT(capture.messages(LogType::info), Contains("Initialized with 2 known speakers, next ID will be: 8"));
    EXPECT_EQ(nextCreatedId(), "8");
}

TEST_F(SpeakerManagerAdministration, SeedingWithoutNumericIdsStartsAtOne) {
    // Neither "alice" nor "-4" counts as a numeric id, so no accepted id raises the counter and
    // creation starts at 1.
    manager_.initializeKnownSpeakers({axisSpeaker("alice", 0), axisSpeaker("-4", 1)}, Mode::skip, true);
    EXPECT_EQ(nextCreatedId(), "1");
}

TEST_F(SpeakerManagerAdministration, SeedingStoresKnownSpeakersAsGiven) {
    Speaker loud = axisSpeaker("loud", 0);
    loud.currentEmbedding[0] = 2;  // not unit length
    for (int i = 0; i < 60; ++i) loud.rawEmbeddings.push_back(axisEntry(1, i));
    Speaker shortOne("short", std::nullopt, axisEmbedding(0, 192));
    LogCapture capture;
    // Known speakers are kept without scaling the embedding, trimming the 60 history entries or
    // renewing createdAt, while the profile with a 192-value embedding is skipped with a warning.
    manager_.initializeKnownSpeakers({shortOne, loud}, Mode::skip, true);
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(managerLine("WARN", "Skipping speaker short - invalid embedding size: 192")));
    EXPECT_FALSE(manager_.hasSpeaker("short"));
    const auto stored = manager_.getSpeaker("loud");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->currentEmbedding[0], 2.0f);
    EXPECT_EQ(stored->rawEmbeddings.size(), 60u);
    EXPECT_EQ(stored->createdAt, loud.createdAt);
}

TEST_F(SpeakerManagerAdministration, SeedingAgainstStoredProfilesFollowsTheMode) {
    struct Case {
        Mode mode;
        bool storedIsPermanent;
        bool preserve;
        const char* warning;
        const char* expectedName;
    };
    // The cases show preserve shielding a permanent stored profile from a merge, while a merge
    // without it combines histories and durations and keeps permanence; overwrite replaces a
    // non-permanent profile and refuses a permanent one; reset removes the non-permanent "9" and
    // keeps the permanent "5".
    const Case cases[] = {
        {Mode::skip, false, true, "Speaker 5 is already initialized. Skipping new speaker.", "Stored"},
        {Mode::merge, true, true,
         "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping", "Stored"},
        {Mode::merge, true, false, "Speaker 5 is already initialized. Merging with old speaker.", "Known"},
        {Mode::overwrite, false, true, "Speaker 5 is already initialized. Overwriting old speaker.", "Known"},
        {Mode::overwrite, true, true, "Failed to overwrite Speaker 5 because it is permanent. Skipping", "Stored"},
        // The reset keeps the permanent profile, which then refuses the known one.
        {Mode::reset, true, true, "Failed to overwrite Speaker 5 because it is permanent. Skipping", "Stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
        Speaker stored = axisSpeaker("5", 0, 2.0f);
        stored.name = "Stored";
        stored.isPermanent = c.storedIsPermanent;
        stored.rawEmbeddings.push_back(axisEntry(0, 1));
        // Stored and known share the id "5" on different axes; only the name tells which one
        // survived.
        manager.upsertSpeaker(stored);
        manager.upsertSpeaker(axisSpeaker("9", 9));
        Speaker known = axisSpeaker("5", 1, 3.0f);
        known.name = "Known";
        known.rawEmbeddings.push_back(axisEntry(1, 2));

        LogCapture capture;
        manager.initializeKnownSpeakers({known}, c.mode, c.preserve);
        EXPECT_THAT(capture.standardErrorText(), HasSubstr(managerLine("WARN", c.warning)));
        const auto result = manager.getSpeaker("5");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->name, c.expectedName);
        // A merge of stored and known: one history entry each gives 2, durations 2 + 3 give 5, and
        // the stored permanence survives.
        if (c.mode == Mode::merge && !c.preserve) {
            EXPECT_EQ(result->rawEmbeddings.size(), 2u);
            EXPECT_EQ(result->duration, 5.0f);
            EXPECT_TRUE(result->isPermanent);
        }
        // Only reset clears the unrelated "9".
        EXPECT_EQ(manager.hasSpeaker("9"), c.mode != Mode::reset);
    }
}

TEST_F(SpeakerManagerAdministration, CreationSkipsIdsThatAreStillStored) {
    // These three new voices take ids 1 to 3.
    ASSERT_EQ(nextCreatedId(), "1");
    ASSERT_EQ(nextCreatedId(), "2");
    ASSERT_EQ(nextCreatedId(), "3");
    const auto before = manager_.getAllSpeakers();
    // The known "2" is skipped, so no id is accepted and the counter goes back to 1.
    manager_.initializeKnownSpeakers({axisSpeaker("2", 7)}, Mode::skip, true);
    // With the counter back at 1, creation steps past the stored 1, 2 and 3 and takes 4.
    EXPECT_EQ(nextCreatedId(), "4");
    for (const auto& [id, speaker] : before) {
        const auto now = manager_.getSpeaker(id);
        ASSERT_TRUE(now) << id;
        EXPECT_EQ(now->currentEmbedding, speaker.currentEmbedding) << id;
        EXPECT_EQ(now->updateCount, speaker.updateCount) << id;
    }
    // Three created plus the new one make 4; the skipped known "2" added nothing.
    EXPECT_EQ(manager_.speakerCount(), 4);
}

TEST_F(SpeakerManagerAdministration, CountersSaturateAtTheLargestId) {
    // Stores one below the largest signed 64-bit id, so the next creation takes that largest id
    // itself.
    manager_.upsertSpeaker(axisSpeaker("9223372036854775806", 0));
    EXPECT_EQ(nextCreatedId(), "9223372036854775807");
    LogCapture capture;
    // The counter cannot go past the largest id, so creation fails with an error and no profile is
    // added; the count stays at 2.
    EXPECT_EQ(nextCreatedId(), "");
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr("[ERROR] [Tessaro.SpeakerManager] Failed to create new speaker"));
    EXPECT_EQ(manager_.speakerCount(), 2);

    SpeakerManager seeded(0.84f, 0.56f, 1.0f, 2.0f);
    seeded.initializeKnownSpeakers({axisSpeaker("9223372036854775807", 0)}, Mode::skip, true);
    // Seeding with the largest id leaves no id for a new voice, so assignment returns nothing.
    EXPECT_FALSE(seeded.assignSpeaker(axisEmbedding(1), 5.0f, 1.0f));
    EXPECT_EQ(seeded.speakerCount(), 1);
}

TEST_F(SpeakerManagerAdministration, UpsertInsertsAndRaisesTheCounters) {
    for (int i = 0; i < 4; ++i) nextCreatedId();
    LogCapture capture;
    // After ids 1 to 4 were created, upserting "42" raises the counter past it, while "7" lies
    // below it and changes nothing.
    manager_.upsertSpeaker("42", std::nullopt, {0, 3, 4}, 1.0f, {}, 3, std::nullopt, std::nullopt, false);
    manager_.upsertSpeaker("7", std::string("Seven"), {1, 0, 0}, 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_THAT(capture.messages(LogType::info), Contains("Inserted new speaker: 42"));
    const auto inserted = manager_.getSpeaker("42");
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->name, "42");
    // The inserted embedding {0, 3, 4} has length 5 and is scaled to {0, 0.6, 0.8}.
    EXPECT_FLOAT_EQ(inserted->currentEmbedding[1], 0.6f);  // made unit length
    EXPECT_EQ(inserted->updateCount, 3);
    EXPECT_EQ(nextCreatedId(), "43");
}

TEST_F(SpeakerManagerAdministration, UpsertUpdatesFieldByField) {
    Speaker stored = permanentSpeaker("h", 0);
    stored.name = "Host";
    manager_.upsertSpeaker(stored);
    LogCapture capture;
    const std::vector<RawEmbedding> history = {axisEntry(1, 5)};
    // For an existing profile the passed createdAt is ignored, while updatedAt, duration, count
    // and history are replaced.
    manager_.upsertSpeaker("h", std::nullopt, {0, 2, 0}, 9.0f, history, 4, secondsSinceEpoch(1), secondsSinceEpoch(2),
                           false);
    EXPECT_THAT(capture.messages(LogType::info), Contains("Updated existing speaker: h"));
    const auto updated = *manager_.getSpeaker("h");
    // Unlike on insert, an update stores the embedding unscaled.
    EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{0, 2, 0}));  // as passed
    // A null name and a false permanence flag leave the stored name and permanence in place.
    EXPECT_EQ(updated.name, "Host");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.createdAt, stored.createdAt);
    EXPECT_EQ(updated.updatedAt, secondsSinceEpoch(2));
    EXPECT_EQ(updated.duration, 9.0f);
    EXPECT_EQ(updated.updateCount, 4);
    EXPECT_EQ(updated.rawEmbeddings.size(), 1u);
    // "h" is not numeric, so the counter stays at its start.
    EXPECT_EQ(nextCreatedId(), "1");

    manager_.upsertSpeaker("h", std::string("Renamed"), {1, 0, 0}, 0, {}, 1, std::nullopt, std::nullopt, true);
    EXPECT_EQ(manager_.getSpeaker("h")->name, "Renamed");
}

TEST_F(SpeakerManagerAdministration, MergeSpeakerRefusesSilentlyOrFoldsTheSourceIn) {
    struct Case {
        const char* source;
        const char* destination;
        bool sourcePermanent;
        bool stopIfPermanent;
        bool merged;
    };
    // Merging a speaker into itself, or with a missing side, is refused; a permanent source is
    // refused only when stopIfPermanent is set; the destination "a" is permanent in every case and
    // still receives merges.
    const Case cases[] = {
        {"a", "a", false, true, false}, {"missing", "a", false, true, false}, {"a", "missing", false, true, false},
        {"b", "a", true, true, false},  {"b", "a", true, false, true},        {"b", "a", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " into " + c.destination);
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
        Speaker a = permanentSpeaker("a", 0);
        a.rawEmbeddings.push_back(axisEntry(0, 1));
        Speaker b = axisSpeaker("b", 1, 2.0f);
        b.isPermanent = c.sourcePermanent;
        b.rawEmbeddings.push_back(axisEntry(1, 2));
        manager.upsertSpeaker(a);
        manager.upsertSpeaker(b);
        LogCapture capture;
        manager.mergeSpeaker(c.source, c.destination, std::string("Merged"), c.stopIfPermanent);
        // Refusals and merges alike write no log entry.
        EXPECT_EQ(capture.entries().size(), 0u);
        EXPECT_EQ(manager.hasSpeaker("b"), !c.merged);
        const auto destination = *manager.getSpeaker("a");
        EXPECT_EQ(destination.name, c.merged ? "Merged" : "a");
        EXPECT_EQ(destination.rawEmbeddings.size(), c.merged ? 2u : 1u);
        // A merged duration is the sum of a's 1 and b's 2.
        EXPECT_EQ(destination.duration, c.merged ? 3.0f : 1.0f);
        EXPECT_TRUE(destination.isPermanent);
    }
}

TEST_F(SpeakerManagerAdministration, MergeProposalsPutPermanentProfilesLast) {
    // Three mutually close profiles; "q" is permanent and so the destination of both its pairs.
    manager_.upsertSpeaker(Speaker("p", std::nullopt, embeddingAtCosine(0, 1, 0.95f)));
    Speaker q("q", std::nullopt, axisEmbedding(0));
    q.isPermanent = true;
    manager_.upsertSpeaker(q);
    manager_.upsertSpeaker(Speaker("r", std::nullopt, embeddingAtCosine(0, 2, 0.95f)));
    manager_.upsertSpeaker(axisSpeaker("far", 50));
    // All three pairs among p, q and r fall within 0.3, while "far" pairs with none of them.
    const auto proposals = manager_.findMergeablePairs(0.3f);
    ASSERT_EQ(proposals.size(), 3u);
    std::vector<std::string> pairs;
    for (const auto& proposal : proposals) {
        // Every pair that includes the permanent "q" names it as destination, so it is never the
        // profile merged away.
        if (proposal.speakerToMerge == "q" || proposal.destination == "q") {
            EXPECT_EQ(proposal.destination, "q");
        }
        pairs.push_back(std::min(proposal.speakerToMerge, proposal.destination) + "+" +
                        std::max(proposal.speakerToMerge, proposal.destination));
    }
    EXPECT_THAT(pairs, UnorderedElementsAre("p+q", "q+r", "p+r"));
    // Proposing merges changes nothing stored.
    EXPECT_EQ(manager_.speakerCount(), 4);

    manager_.makeSpeakerPermanent("p");
    LogCapture capture;
    // With p and q both permanent, passing true drops their pair and logs it, in either order of
    // names; false keeps all three pairs.
    EXPECT_EQ(manager_.findMergeablePairs(0.3f, true).size(), 2u);
    EXPECT_THAT(capture.messages(LogType::info),
                Contains(::testing::AnyOf("findMergeablePairs: Skipping p and q as both are permanent",
                                          "findMergeablePairs: Skipping q and p as both are permanent")));
    EXPECT_EQ(manager_.findMergeablePairs(0.3f, false).size(), 3u);
    // At 0.01 no pair is close enough.
    EXPECT_THAT(manager_.findMergeablePairs(0.01f), IsEmpty());
}

TEST_F(SpeakerManagerAdministration, RemoveSpeakerHonoursPermanenceOnlyWhenAsked) {
    manager_.upsertSpeaker(permanentSpeaker("p", 0));
    LogCapture capture;
    // With true a permanent profile stays and a warning is written; false removes it, and removing
    // it again warns that it is not found.
    manager_.removeSpeaker("p", true);
    EXPECT_TRUE(manager_.hasSpeaker("p"));
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(managerLine("WARN", "Failed to remove speaker: p (Speaker is permanent)")));
    manager_.removeSpeaker("p", false);
    EXPECT_FALSE(manager_.hasSpeaker("p"));
    EXPECT_THAT(capture.messages(LogType::info), Contains("Removing speaker: p"));
    manager_.removeSpeaker("p", false);
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(managerLine("WARN", "Failed to remove speaker: p (Speaker not found)")));
}

TEST_F(SpeakerManagerAdministration, InactiveSpeakersAreRemovedByTheirLastUpdate) {
    // "old" and "oldPermanent" were created and updated an hour ago, "edge" at 500 s after the
    // epoch, and "future" is updated an hour ahead.
    const auto longAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
    manager_.upsertSpeaker("old", std::nullopt, axisEmbedding(0), 1, {}, 1, longAgo, longAgo, false);
    manager_.upsertSpeaker("oldPermanent", std::nullopt, axisEmbedding(1), 1, {}, 1, longAgo, longAgo, true);
    manager_.upsertSpeaker("edge", std::nullopt, axisEmbedding(2), 1, {}, 1, secondsSinceEpoch(500),
                           secondsSinceEpoch(500), false);
    manager_.upsertSpeaker("future", std::nullopt, axisEmbedding(3), 1, {}, 1, std::nullopt,
                           std::chrono::system_clock::now() + std::chrono::hours(1), false);

    manager_.removeSpeakersInactive(secondsSinceEpoch(500), true);  // strictly earlier only
    EXPECT_TRUE(manager_.hasSpeaker("edge"));
    LogCapture capture;
    // The number form takes seconds of inactivity measured back from now: at 0, every profile last
    // updated before now goes, except the permanent one and "future", whose update lies ahead.
    manager_.removeSpeakersInactive(0.0, true);
    // speakerIds lists ids in string order.
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("future", "oldPermanent"));
    EXPECT_THAT(capture.messages(LogType::info), UnorderedElementsAre("Removing speaker old due to inactivity",
                                                                      "Removing speaker edge due to inactivity"));
    // Without honouring permanence, a 60-second limit also removes the hour-old permanent profile.
    manager_.removeSpeakersInactive(60.0, false);
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("future"));
}

TEST_F(SpeakerManagerAdministration, PredicateRemovalSeesEveryProfile) {
    manager_.upsertSpeaker(permanentSpeaker("p", 0));
    manager_.upsertSpeaker(axisSpeaker("a", 1));
    manager_.upsertSpeaker(axisSpeaker("b", 2));
    std::vector<std::string> seen;
    LogCapture capture;
    // The predicate is called for the permanent "p" too, but by default permanence still protects
    // it, so only "a" is removed and logged.
    manager_.removeSpeakers([&seen](const Speaker& speaker) {
        seen.push_back(speaker.id());
        return speaker.id() != "b";
    });
    EXPECT_THAT(seen, UnorderedElementsAre("p", "a", "b"));
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("b", "p"));
    EXPECT_THAT(capture.messages(LogType::info), ElementsAre("Removing speaker a based on predicate"));
    // Passing false removes permanent profiles as well.
    manager_.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager_.speakerCount(), 0);
}

TEST_F(SpeakerManagerAdministration, PermanenceMarks) {
    manager_.upsertSpeaker(axisSpeaker("2", 0));
    manager_.upsertSpeaker(axisSpeaker("10", 1));
    const auto updatedAt = manager_.getSpeaker("2")->updatedAt;
    LogCapture capture;
    manager_.makeSpeakerPermanent("2");
    manager_.makeSpeakerPermanent("10");
    manager_.makeSpeakerPermanent("x");
    // Ids sort as strings, so "10" precedes "2".
    EXPECT_THAT(manager_.permanentSpeakerIds(), ElementsAre("10", "2"));
    // Marking a profile permanent leaves its updatedAt unchanged.
    EXPECT_EQ(manager_.getSpeaker("2")->updatedAt, updatedAt);
    manager_.revokePermanence("10");
    manager_.revokePermanence("x");
    EXPECT_THAT(manager_.permanentSpeakerIds(), ElementsAre("2"));
    EXPECT_THAT(capture.messages(LogType::info), Contains("Marking speaker 2 as permanent."));
    EXPECT_THAT(capture.messages(LogType::info), Contains("Revoking permanence from speaker 10."));
    const auto text = capture.standardErrorText();
    EXPECT_THAT(text, HasSubstr(managerLine("WARN", "Failed to mark speaker x as permanent (speaker not found).")));
    EXPECT_THAT(text,
                HasSubstr(managerLine("WARN", "Failed to revoke permanence from speaker x (speaker not found).")));
    manager_.resetPermanentFlags();
    EXPECT_THAT(manager_.permanentSpeakerIds(), IsEmpty());
}

TEST_F(SpeakerManagerAdministration, ResetKeepsPermanentProfilesWhenAsked) {
    for (int i = 0; i < 6; ++i) nextCreatedId();
    manager_.makeSpeakerPermanent("2");
    manager_.makeSpeakerPermanent("5");
    manager_.setSpeakerThreshold(0.33f);
    LogCapture capture;
    // Resetting with true keeps only the permanent "2" and "5", and the counter follows the
    // largest kept id, so the next id is 6.
    manager_.reset(true);
    EXPECT_THAT(capture.messages(LogType::info), Contains("Speaker database reset"));
    EXPECT_THAT(manager_.speakerIds(), ElementsAre("2", "5"));
    EXPECT_EQ(nextCreatedId(), "6");
    // A full reset empties the profiles and restarts ids at 1 but keeps the threshold set before
    // it.
    manager_.reset(false);
    EXPECT_EQ(manager_.speakerCount(), 0);
    EXPECT_EQ(nextCreatedId(), "1");
    EXPECT_EQ(manager_.speakerThreshold(), 0.33f);
}

TEST_F(SpeakerManagerAdministration, ReassignSegmentMovesOneHistoryEntry) {
    Speaker from = axisSpeaker("from", 0);
    const RawEmbedding moved = axisEntry(0, 1);
    from.rawEmbeddings = {moved, axisEntry(0, 2)};
    Speaker to = axisSpeaker("to", 1);
    to.rawEmbeddings = {axisEntry(1, 3)};
    manager_.upsertSpeaker(from);
    manager_.upsertSpeaker(to);
    const auto before = manager_.getAllSpeakers();

    LogCapture capture;
    const std::string segment = moved.segmentId().uuidString();
    // The entry moves to the end of the destination's history; neither profile's current embedding
    // nor the destination's update count changes.
    EXPECT_TRUE(manager_.reassignSegment(moved.segmentId(), "from", "to"));
    EXPECT_THAT(capture.messages(LogType::info), Contains("Reassigned segment " + segment + " from from to to"));
    const auto source = *manager_.getSpeaker("from");
    const auto destination = *manager_.getSpeaker("to");
    EXPECT_EQ(source.rawEmbeddings.size(), 1u);
    ASSERT_EQ(destination.rawEmbeddings.size(), 2u);
    EXPECT_EQ(destination.rawEmbeddings.back().segmentId(), moved.segmentId());
    EXPECT_EQ(source.currentEmbedding, before.at("from").currentEmbedding);
    EXPECT_EQ(destination.currentEmbedding, before.at("to").currentEmbedding);
    EXPECT_EQ(destination.updateCount, before.at("to").updateCount);

    // The segment now belongs to "to", so moving it from "from" again fails with a warning.
    EXPECT_FALSE(manager_.reassignSegment(moved.segmentId(), "from", "to"));
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(managerLine("WARN", "Segment " + segment + " not found in speaker from")));
    // When either profile is missing, the warning names both ids.
    EXPECT_FALSE(manager_.reassignSegment(moved.segmentId(), "to", "nobody"));
    EXPECT_THAT(capture.standardErrorText(),
                HasSubstr(managerLine("WARN", "One or both speakers not found: from=to, to=nobody")));
}

TEST_F(SpeakerManagerAdministration, ReassigningWithinOneSpeakerMovesTheEntryToTheEnd) {
    Speaker speaker = axisSpeaker("s", 0);
    const RawEmbedding first = axisEntry(0, 1);
    const RawEmbedding second = axisEntry(0, 2);
    speaker.rawEmbeddings = {first, second};
    manager_.upsertSpeaker(speaker);
    // Reassigning within one speaker removes the entry and appends it again, which reverses the
    // two.
    EXPECT_TRUE(manager_.reassignSegment(first.segmentId(), "s", "s"));
    const auto history = manager_.getSpeaker("s")->rawEmbeddings;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].segmentId(), second.segmentId());
    EXPECT_EQ(history[1].segmentId(), first.segmentId());
}

TEST_F(SpeakerManagerAdministration, GlobalStatsLogTheUncappedAverage) {
    LogCapture capture;
    // An empty store yields zeros and writes no log.
    const auto empty = manager_.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_EQ(empty.totalDuration, 0.0f);
    EXPECT_EQ(empty.averageConfidence, 0.0f);
    EXPECT_EQ(empty.speakersWithHistory, 0);
    EXPECT_THAT(capture.entries(), IsEmpty());

    Speaker host = axisSpeaker("1", 0, 1.25f);
    host.updateCount = 10;
    host.rawEmbeddings.push_back(axisEntry(0, 1));
    Speaker guest = axisSpeaker("2", 1, 2.25f);
    guest.updateCount = 20;
    manager_.upsertSpeaker(host);
    manager_.upsertSpeaker(guest);
    const auto stats = manager_.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    // Durations 1.25 and 2.25 sum to 3.5, and only host has history entries.
    EXPECT_EQ(stats.totalDuration, 3.5f);
    // The returned average is capped at 1.0, while the logged average, 1.50, is not.
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_THAT(capture.messages(LogType::info),
                Contains("Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 1.50, With history: 1"));
}

TEST_F(SpeakerManagerAdministration, CurrentSpeakerNamesAreTheIds) {
    Speaker host = axisSpeaker("1", 0);
    host.name = "Host";
    Speaker guest = axisSpeaker("2", 1);
    guest.name = "Guest";
    manager_.upsertSpeaker(guest);
    manager_.upsertSpeaker(host);
    // Names are reported as ids in id order, whatever the stored names or the insertion order.
    EXPECT_THAT(manager_.getCurrentSpeakerNames(), ElementsAre("1", "2"));
}

}  // namespace
}  // namespace tessaro
