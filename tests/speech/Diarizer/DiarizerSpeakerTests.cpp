/*
 * Tests DiarizerSpeaker's finalized and tentative segment lists and how DiarizerTimeline holds
 * speakers by slot. Timeline predictions are flat rows of per-slot activity, one row per frame,
 * each chunk passed with its tentative predictions. A speaker appears for a slot that speaks, and
 * a run reaching the chunk end stays tentative until a later chunk closes it. Segments are
 * compared as text of the form slot:[start,end) mean activity. Cases cover counts, finalizing,
 * popping, snapshots and rollback, upsert and removal, and resets.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "speech/Diarizer/DiarizerSpeaker.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineError.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/TimelineText.h"

namespace tessaro {
namespace {

using testing::describeSegments;
using testing::errorThrownBy;
using Texts = std::vector<std::string>;

// Slot 0 segment; the fourth field decides which list append puts it in, and activity is the
// number printed after the range.
DiarizerSegment speakerSegment(int64_t start, int64_t end, bool finalized, float activity = 0.5f) {
    return {0, start, end, finalized, 0.1f, activity};
}

// Slot, name and both lists of every speaker, in slot order.
std::map<int64_t, std::tuple<int64_t, std::optional<std::string>, Texts, Texts>> speakerState(
    const DiarizerTimeline& timeline) {
    std::map<int64_t, std::tuple<int64_t, std::optional<std::string>, Texts, Texts>> state;
    // A std::map orders its keys, so two states compare equal only when every slot matches.
    for (const auto& [slot, speaker] : timeline.speakers()) {
        state.emplace(slot, std::tuple(speaker->index(), speaker->name(), describeSegments(speaker->finalizedSegments()),
                                       describeSegments(speaker->tentativeSegments())));
    }
    return state;
}

// Four slots; slot 2 speaks from frame 1 to the end of the chunk, so its run is still open.
DiarizerTimeline& withOpenRunInSlot2(DiarizerTimeline& timeline) {
    // Rows of four slots: slot 2 reads 0.9 in frames 1 and 2, giving the tentative 2:[1,3) 0.9.
    timeline.addPredictions({0, 0, 0, 0, 0, 0, 0.9f, 0, 0, 0, 0.9f, 0}, {});
    return timeline;
}

// Slot 2 stays on at 0.8 in frames 3 and 4 and is off in frame 5, closing the run; kept from frame
// 1, it averages 0.9, 0.9, 0.8, 0.8 to 0.85.
const std::vector<float> slot2Continues = {0, 0, 0.8f, 0, 0, 0, 0.8f, 0, 0, 0, 0, 0};

// append sorts by the segment's own flag while appendFinalized and appendTentative ignore it, so
// each list gets two segments; here 6 frames read as 0.6 s.
TEST(DiarizerSpeaker, ListsCountsDurationsAndFinalizing) {
    DiarizerSpeaker speaker(std::nullopt, 3);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    EXPECT_EQ(speaker.lastSegment(), std::nullopt);
    speaker.append(speakerSegment(0, 4, true));
    speaker.append(speakerSegment(6, 7, false));
    speaker.appendFinalized(speakerSegment(10, 12, false));
    speaker.appendTentative(speakerSegment(20, 25, true));
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 2);
    EXPECT_EQ(speaker.segmentCount(), 4);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 6);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 6);
    EXPECT_EQ(speaker.numSpeechFrames(), 12);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.6f);
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.6f);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 1.2f);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 20);

    // finalize moves the tentative segments after the finalized ones in their order and leaves
    // their flags as they were.
    speaker.finalize();
    EXPECT_EQ(describeSegments(speaker.finalizedSegments()),
              (Texts{"0:[0,4) 0.5", "0:[10,12) 0.5", "0:[6,7) 0.5", "0:[20,25) 0.5"}));
    EXPECT_FALSE(speaker.finalizedSegments()[2].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

    speaker.appendTentative(speakerSegment(30, 31, false));
    // popLast takes from the tentative list and then falls back to finalized ones; with false it
    // does not fall back, so it returns nothing while three finalized segments remain.
    EXPECT_EQ(speaker.popLast()->startFrame, 30);
    EXPECT_EQ(speaker.popLast()->startFrame, 20);
    EXPECT_EQ(speaker.popLast(false), std::nullopt);
    EXPECT_EQ(speaker.popLastFinalized()->startFrame, 6);
    EXPECT_EQ(speaker.popLastTentative(), std::nullopt);
    speaker.clearTentative(false);
    // reset afterwards clears both lists but keeps the name.
    speaker.rename("Grace");
    speaker.reassign(1);
    EXPECT_EQ(speaker.description(), "Grace");
    EXPECT_EQ(speaker.index(), 1);
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Grace");
}

// The keep flag of rollback covers the name only: slot index and lists return to the snapshot
// either way.
TEST(DiarizerSpeaker, SnapshotsRestoreListsAndSlotUnderTheSameIdOrMakeANewOne) {
    DiarizerSpeaker speaker(std::nullopt, 1, "Ada");
    speaker.append(speakerSegment(0, 2, true));
    speaker.append(speakerSegment(3, 5, false));
    const DiarizerSpeaker::Snapshot snapshot = speaker.takeSnapshot();
    const auto id = speaker.id();

    speaker.append(speakerSegment(8, 9, true));
    speaker.rename("Grace");
    speaker.reassign(3);
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.id(), id);
    EXPECT_EQ(speaker.name(), "Grace");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(describeSegments(speaker.finalizedSegments()), (Texts{"0:[0,2) 0.5"}));
    EXPECT_EQ(describeSegments(speaker.tentativeSegments()), (Texts{"0:[3,5) 0.5"}));
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");

    // Building from a snapshot copies name, slot and lists under a new id.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), id);
    EXPECT_EQ(copy.name(), "Ada");
    EXPECT_EQ(copy.index(), 1);
    EXPECT_EQ(describeSegments(copy.tentativeSegments()), (Texts{"0:[3,5) 0.5"}));
}

// The predicate is never called on a speaker with no segments, a throw from it propagates, and a
// refusal leaves both segments in place.
TEST(DiarizerSpeaker, PopLastIfAsksOnlyAboutAnExistingSegmentAndRemovesOnlyWhatItAccepts) {
    DiarizerSpeaker speaker(std::nullopt, 0);
    int calls = 0;
    EXPECT_EQ(speaker.popLastIf([&](const DiarizerSegment&) { return ++calls > 0; }), std::nullopt);
    EXPECT_EQ(calls, 0);

    speaker.append(speakerSegment(0, 2, true));
    speaker.append(speakerSegment(4, 6, false));
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment&) { return false; }), std::nullopt);
    EXPECT_EQ(speaker.segmentCount(), 2);
    std::optional<int64_t> asked;
    // The tentative [4,6) is offered first; once it is gone, the finalized [0,2) is next.
    const auto popped = speaker.popLastIf([&](const DiarizerSegment& segment) {
        asked = segment.startFrame;
        return true;
    });
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(popped->startFrame, 4);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment&) { return true; })->startFrame, 0);
    EXPECT_FALSE(speaker.hasSegments());
}

// Named and unnamed upserts both take the lowest free slot: 0, 1, then 2.
TEST(DiarizerTimelineSpeakers, UpsertByNameTakesTheLowestFreeSlotOrAGivenOne) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 4});
    const auto first = timeline.upsertSpeaker("Ada", std::nullopt);
    const auto second = timeline.upsertSpeaker(std::nullopt, std::nullopt);
    EXPECT_EQ(first->index(), 0);
    EXPECT_EQ(second->index(), 1);
    const auto third = timeline.upsertSpeaker("Grace", std::nullopt);
    EXPECT_EQ(third->index(), 2);
    EXPECT_EQ(third->name(), "Grace");

    // An occupied slot is renamed in place: same object, same id.
    EXPECT_EQ(timeline.upsertSpeaker("Lin", 0), first);
    EXPECT_EQ(first->name(), "Lin");
    EXPECT_EQ(timeline.upsertSpeaker("Noor", 3)->index(), 3);

    // With all four slots used, a slotless upsert and any slot outside 0 to 3 return nullptr and
    // change nothing.
    const auto before = speakerState(timeline);
    EXPECT_EQ(timeline.upsertSpeaker("Zed", std::nullopt), nullptr);
    for (const int64_t outside : {4, -1, 100}) EXPECT_EQ(timeline.upsertSpeaker("Zed", outside), nullptr) << outside;
    EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(std::nullopt, 0), 4, true), nullptr);
    EXPECT_EQ(speakerState(timeline), before);

    // Without stored segments the timeline keeps no speakers, so every upsert form returns
    // nullptr.
    DiarizerTimeline unstored(DiarizerTimelineConfig{.numSpeakers = 4, .storeSegments = false});
    EXPECT_EQ(unstored.upsertSpeaker("Ada", std::nullopt), nullptr);
    EXPECT_EQ(unstored.upsertSpeaker("Ada", 1), nullptr);
    EXPECT_EQ(unstored.upsertSpeaker(std::make_shared<DiarizerSpeaker>(std::nullopt, 0), 1, false), nullptr);
    EXPECT_TRUE(unstored.speakers().empty());
}

TEST(DiarizerTimelineSpeakers, RemovingASpeakerKeepsOrForgetsTheOpenRun) {
    struct Case {
        bool clearCurrentSegment;
        const char* nextFinalizedSegment;  // slot 2's segment once the run ends in the next chunk
    };
    const Case cases[] = {{false, "2:[1,5) 0.85"}, {true, "2:[3,5) 0.8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clearCurrentSegment);
        DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 4});
        const auto named = timeline.upsertSpeaker("Ada", 2);
        withOpenRunInSlot2(timeline);
        EXPECT_EQ(timeline.removeSpeaker(2, c.clearCurrentSegment), named);
        EXPECT_TRUE(timeline.speakers().empty());

        const DiarizerTimelineUpdate update = timeline.addPredictions(slot2Continues, {});
        EXPECT_EQ(describeSegments(update.finalizedSegments), (Texts{c.nextFinalizedSegment}));
        const auto replacement = timeline.speakers().at(2);
        EXPECT_NE(replacement, named);
        EXPECT_EQ(replacement->name(), std::nullopt);
        EXPECT_EQ(describeSegments(named->tentativeSegments()), (Texts{"2:[1,3) 0.9"}));
    }
    // Removing an empty or out-of-range slot returns nullptr.
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 4});
    EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(4, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(-1, false), nullptr);
}

// A speaker object placed in slot 2 takes its index. With transfer the open run moves to it and
// later closes as [1,5); otherwise the old speaker keeps [1,3) and the new one's run starts at
// frame 3.
TEST(DiarizerTimelineSpeakers, UpsertingASpeakerObjectTransfersOrForgetsTheRunInProgress) {
    struct Case {
        bool transferCurrentSegment;
        Texts newSpeakerTentative;  // right after the upsert
        Texts oldSpeakerTentative;
        Texts newSpeakerFinalized;  // once the run ends in the next chunk
    };
    const Case cases[] = {
        {true, {"2:[1,3) 0.9"}, {}, {"2:[1,5) 0.85"}},
        {false, {}, {"2:[1,3) 0.9"}, {"2:[3,5) 0.8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transferCurrentSegment);
        DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 4});
        withOpenRunInSlot2(timeline);
        const auto old = timeline.speakers().at(2);
        const auto enrolled = std::make_shared<DiarizerSpeaker>(std::nullopt, 0, "Ada");
        EXPECT_EQ(timeline.upsertSpeaker(enrolled, 2, c.transferCurrentSegment), enrolled);
        EXPECT_EQ(enrolled->index(), 2);
        EXPECT_EQ(timeline.speakers().at(2), enrolled);
        EXPECT_EQ(describeSegments(enrolled->tentativeSegments()), c.newSpeakerTentative);
        EXPECT_EQ(describeSegments(old->tentativeSegments()), c.oldSpeakerTentative);

        timeline.addPredictions(slot2Continues, {});
        EXPECT_EQ(describeSegments(enrolled->finalizedSegments()), c.newSpeakerFinalized);
    }
}

// Rows hold two slots; chunkA brings slot 1 in at 0.7, so a second speaker exists only after the
// snapshot.
TEST(DiarizerTimelineSpeakers, RollbackRestoresTheTimelineOfTheSnapshot) {
    const std::vector<float> chunkA = {0.9f, 0, 0.9f, 0.7f, 0, 0.7f, 0, 0, 0, 0};
    const std::vector<float> tentativeA = {0.6f, 0.6f};
    const std::vector<float> chunkB = {0, 0.9f, 0, 0};

    struct Case {
        bool keepingSpeakers;
        std::vector<int64_t> slotsAfterRollback;
    };
    const Case cases[] = {{false, {0}}, {true, {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepingSpeakers);
        DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 2, .minFramesOff = 1});
        timeline.upsertSpeaker("Ada", 0);
        timeline.addPredictions({0.9f, 0, 0, 0}, {0.9f, 0});
        const auto original = timeline.speakers().at(0);
        const DiarizerTimeline::Snapshot snapshot = timeline.takeSnapshot();
        const auto stateAtSnapshot = speakerState(timeline);

        const DiarizerTimelineUpdate first = timeline.addPredictions(chunkA, tentativeA);
        timeline.addPredictions(chunkB, {});
        original->rename("Grace");
        ASSERT_EQ(timeline.speakers().size(), 2u);

        // Without keeping speakers, slots made after the snapshot are dropped and the name
        // reverts; with keeping, slot 1 and the new name stay. Slot 0 is the same object either
        // way.
        timeline.rollback(snapshot, c.keepingSpeakers);
        EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);
        EXPECT_EQ(timeline.tentativePredictions(), snapshot.tentativePredictions);
        EXPECT_EQ(timeline.numFinalizedFrames(), snapshot.numFinalizedFrames);
        std::vector<int64_t> slots;
        for (const auto& [slot, speaker] : timeline.speakers()) slots.push_back(slot);
        EXPECT_EQ(slots, c.slotsAfterRollback);
        EXPECT_EQ(timeline.speakers().at(0), original);
        EXPECT_EQ(original->name(), c.keepingSpeakers ? "Grace" : "Ada");
        if (!c.keepingSpeakers) {
            EXPECT_EQ(speakerState(timeline), stateAtSnapshot);
        }

        // The binariser's state is the snapshot's too: the same chunk gives the same update.
        const DiarizerTimelineUpdate again = timeline.addPredictions(chunkA, tentativeA);
        EXPECT_EQ(describeSegments(again.finalizedSegments), describeSegments(first.finalizedSegments));
        EXPECT_EQ(describeSegments(again.tentativeSegments), describeSegments(first.tentativeSegments));
        // Guards the comparison above against two empty updates matching.
        EXPECT_FALSE(first.finalizedSegments.empty());
    }
}

// Rows hold two slots, so this chunk is 4 frames, the finalized count restored even when segments
// are not stored.
TEST(DiarizerTimelineSpeakers, RestoringFromASnapshotMakesNewSpeakersWithTheSameContent) {
    const DiarizerTimelineConfig config{.numSpeakers = 2, .minFramesOff = 3};
    DiarizerTimeline timeline(config);
    timeline.upsertSpeaker("Ada", 1);
    timeline.addPredictions({0.9f, 0.9f, 0, 0.9f, 0.8f, 0, 0, 0}, {0.9f, 0.7f});
    const DiarizerTimeline::Snapshot snapshot = timeline.takeSnapshot();
    ASSERT_EQ(snapshot.speakers.size(), 2u);

    const DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{config, snapshot});
    EXPECT_EQ(speakerState(restored), speakerState(timeline));
    for (const auto& [slot, speaker] : restored.speakers()) EXPECT_NE(speaker->id(), timeline.speakers().at(slot)->id());
    EXPECT_EQ(restored.finalizedPredictions(), timeline.finalizedPredictions());
    EXPECT_EQ(restored.numFrames(), timeline.numFrames());
    // The pending segments of both slots carry on alike.
    EXPECT_EQ(describeSegments(DiarizerTimeline(snapshot, config).addPredictions({0, 0.9f}, {}).tentativeSegments),
              describeSegments(timeline.addPredictions({0, 0.9f}, {}).tentativeSegments));

    DiarizerTimelineConfig unstored = config;
    unstored.storeSegments = false;
    const DiarizerTimeline bare(snapshot, unstored);
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.numFinalizedFrames(), 4);

    // A snapshot of 2 slots does not fit a 4-slot config, either on construction or on rollback.
    const auto error = errorThrownBy<DiarizerTimelineError>(
        [&] { DiarizerTimeline wider(snapshot, DiarizerTimelineConfig{.numSpeakers = 4}); });
    EXPECT_EQ(error.kind(), DiarizerTimelineError::Case::mismatchedSnapshot);
    DiarizerTimeline wider(DiarizerTimelineConfig{.numSpeakers = 4});
    EXPECT_THROW(wider.rollback(snapshot, false), DiarizerTimelineError);
}

// Frame 0 of the chunk has all three slots speaking, so three speakers exist before the resets.
TEST(DiarizerTimelineSpeakers, ResetsKeepIdentitiesAndNamesButNoSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 3});
    const auto ada = timeline.upsertSpeaker("Ada", 0);
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0, 0, 0}, {0.9f, 0, 0});
    const auto unnamed = timeline.speakers().at(1);
    ASSERT_TRUE(timeline.hasSegments());

    // reset(true) keeps every speaker object and name but clears segments, frame count and
    // predictions.
    timeline.reset(true);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.speakers().size(), 3u);
    EXPECT_EQ(timeline.speakers().at(0), ada);
    EXPECT_EQ(ada->name(), "Ada");
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_TRUE(timeline.finalizedPredictions().empty());

    timeline.addPredictions({0, 0.9f, 0, 0, 0, 0}, {});
    // Keeps only named speakers, so the unnamed slots 1 and 2 go.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    EXPECT_EQ(timeline.speakers(), (std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>{{0, ada}}));
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_NE(unnamed, nullptr);

    // reset(false) drops every speaker.
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

}  // namespace
}  // namespace tessaro
