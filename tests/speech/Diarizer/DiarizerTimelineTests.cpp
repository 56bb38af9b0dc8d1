/*
 * Tests DiarizerTimeline by feeding it per-frame speaker probabilities and checking both the
 * segments each update reports and the segments its speakers hold afterwards. A table of binariser
 * cases runs chunk by chunk through one parameterised test, with heldSegments linking what an
 * update reports to what the timeline keeps. Single tests then cover replacing tentative lists,
 * running without stored segments, bounding stored predictions, and rejecting misaligned input
 * without changing state. Further tests cover addChunk, finalize, rebuild, matching a streamed
 * recording against one built whole, and reading from another thread while chunks arrive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineError.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/diarizer/TimelineText.h"

namespace tessaro {
namespace {

using testing::describeSegments;
using testing::errorThrownBy;
using Texts = std::vector<std::string>;

// Used both as an input probability and as the expected result of lookups outside the stored
// frames; those checks need NanSensitiveFloatEq or std::isnan, because NaN never compares equal to
// itself.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Every segment the speakers hold, in slot order, finalized lists first per slot.
Texts heldSegments(const DiarizerTimeline& timeline, bool finalized) {
    Texts texts;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        // Takes one kind of list from every speaker, so the result can be compared directly with
        // the matching list of the last update.
        const Texts held = describeSegments(finalized ? speaker->finalizedSegments() : speaker->tentativeSegments());
        texts.insert(texts.end(), held.begin(), held.end());
    }
    return texts;
}

// One call to addPredictions, with the values it passes and the segment descriptions it expects
// back. In "0:[1,3) 0.75" the slot comes first, then a half-open frame range, then the activity:
// 0.75 is the mean of frames 1 and 2 (0.7 and 0.8) in the first case.
struct BinariserStep {
    std::vector<float> finalized;
    std::vector<float> tentative;
    Texts emittedFinalized;
    Texts emittedTentative;
};

// The name labels the case in failure output through PrintTo, and its alphanumeric characters
// become the generated test name.
struct BinariserCase {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<BinariserStep> steps;
};

// One slot unless a row says otherwise; thresholds 0.5 / 0.5, no pads, minimum runs and gaps 0.
const BinariserCase binariserCases[] = {
    {"worked example",
     {},
     {{{0.2f, 0.7f, 0.8f, 0.3f, 0.9f}, {0.6f, 0.1f}, {"0:[1,3) 0.75"}, {"0:[4,6) 0.75"}}}},
    {"worked example, gap of one frame merges",
     {.minFramesOff = 1},
     {{{0.2f, 0.7f, 0.8f, 0.3f, 0.9f}, {0.6f, 0.1f}, {}, {"0:[1,6) 0.75"}}}},
    // 0.6 equals the onset threshold and starts nothing; 0.4 equals the offset threshold and keeps
    // the run going.
    {"probabilities equal to the thresholds",
     {.onsetThreshold = 0.6f, .offsetThreshold = 0.4f},
     {{{0.6f, 0.7f, 0.4f, 0.39f, 0.0f}, {}, {"0:[1,3) 0.55"}, {}}}},
    {"NaN neither starts nor continues a run",
     {},
     {{{notANumber, 0.9f, notANumber, 0.7f, 0.9f}, {}, {"0:[1,2) 0.9"}, {"0:[3,5) 0.8"}}}},
    // need = 1 + 1 + 2 = 4 frames, pads included.
    {"a run of exactly minFramesOn active frames is kept",
     {.onsetPadFrames = 1, .offsetPadFrames = 1, .minFramesOn = 2},
     {{{0, 0, 0.7f, 0.9f, 0, 0, 0, 0, 0, 0}, {}, {"0:[1,5) 0.8"}, {}}}},
    {"a run one frame shorter is dropped",
     {.onsetPadFrames = 1, .offsetPadFrames = 1, .minFramesOn = 2},
     {{{0, 0, 0.9f, 0, 0, 0, 0, 0, 0, 0}, {}, {}, {}}}},
    {"a gap of exactly minFramesOff frames merges",
     {.minFramesOff = 2},
     {{{0, 0.6f, 0.8f, 0, 0, 0.7f, 0.9f, 0, 0, 0, 0, 0}, {}, {"0:[1,7) 0.75"}, {}}}},
    {"a gap one frame longer separates",
     {.minFramesOff = 2},
     {{{0, 0.6f, 0.8f, 0, 0, 0, 0.7f, 0.9f, 0, 0, 0, 0, 0}, {}, {"0:[1,3) 0.7", "0:[6,8) 0.8"}, {}}}},
    {"onset pads are not clipped at the stream start",
     {.onsetPadFrames = 2},
     {{{0, 0.9f, 0, 0, 0, 0}, {}, {"0:[-1,2) 0.9"}, {}}}},
    // Horizon = batch end − 2: the segment ending at 3 stays pending at batch ends 4 and 5.
    {"a pending segment is final from the first pass whose batch end is 6",
     {.minFramesOff = 2},
     {{{0, 0.9f, 0.9f, 0}, {}, {}, {"0:[1,3) 0.9"}},
      {{0}, {}, {}, {"0:[1,3) 0.9"}},
      {{0}, {}, {"0:[1,3) 0.9"}, {}},
      {{0}, {}, {}, {}}}},
    {"a run opened on the last tentative frame has no trailing segment",
     {.minFramesOn = 2},
     {{{0, 0}, {0, 0.9f}, {}, {}}}},
    {"a run opened on the second-to-last tentative frame has a trailing segment",
     {.minFramesOn = 2},
     {{{0, 0}, {0.7f, 0.9f}, {}, {"0:[2,4) 0.8"}}}},
    {"an update without finalized frames reports the open run and the pending segment again",
     {.numSpeakers = 2, .minFramesOff = 5},
     {{{0, 0.9f, 0.7f, 0, 0.9f, 0}, {}, {}, {"0:[1,3) 0.8", "1:[0,1) 0.9"}},
      {{}, {}, {}, {"0:[1,3) 0.8", "1:[0,1) 0.9"}}}},
    // The run at frame 3 merges into [0, 2), is too short, and gives the pending segment back
    // with its own extent and activity.
    {"a dropped run restores the pending segment it merged into",
     {.minFramesOn = 2, .minFramesOff = 2},
     {{{0.6f, 0.8f, 0, 0.99f, 0, 0, 0, 0, 0, 0}, {}, {"0:[0,2) 0.7"}, {}}}},
    {"a merged run still too short is reported with the pending segment's extent",
     {.minFramesOn = 2, .minFramesOff = 2},
     {{{0.6f, 0.8f, 0}, {0.99f}, {}, {"0:[0,2) 0.7"}}}},
};

// GoogleTest calls this overload when it prints a parameter, so a failing case shows its name
// instead of a dump of the struct's bytes.
void PrintTo(const BinariserCase& c, std::ostream* os) { *os << c.name; }

class DiarizerTimelineBinariser : public ::testing::TestWithParam<BinariserCase> {};

// Steps run in order on one timeline. Finalized segments must accumulate in the speakers across
// steps, while the tentative lists must equal only the latest step's emitted tentative segments.
TEST_P(DiarizerTimelineBinariser, EmitsTheExpectedSegmentsAndTheSpeakersHoldThem) {
    const BinariserCase& c = GetParam();
    DiarizerTimeline timeline(c.config);
    Texts allFinalized;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // Chunks are numbered from 1 in failure messages.
        SCOPED_TRACE("chunk " + std::to_string(i + 1));
        const BinariserStep& step = c.steps[i];
        const DiarizerTimelineUpdate update = timeline.addPredictions(step.finalized, step.tentative);
        EXPECT_EQ(describeSegments(update.finalizedSegments), step.emittedFinalized);
        EXPECT_EQ(describeSegments(update.tentativeSegments), step.emittedTentative);
        // The flag on each segment must agree with the list that carries it in the update.
        for (const DiarizerSegment& segment : update.finalizedSegments) EXPECT_TRUE(segment.isFinalized);
        for (const DiarizerSegment& segment : update.tentativeSegments) EXPECT_FALSE(segment.isFinalized);
        // The expected held list grows with every step's emitted finalized segments, in emission
        // order.
        allFinalized.insert(allFinalized.end(), step.emittedFinalized.begin(), step.emittedFinalized.end());
        EXPECT_EQ(heldSegments(timeline, true), allFinalized);
        EXPECT_EQ(heldSegments(timeline, false), step.emittedTentative);
    }
}

// GoogleTest parameter names may hold only letters, digits and underscores, so the generator
// strips everything else. For example, "a gap one frame longer separates" becomes
// "agaponeframelongerseparates".
INSTANTIATE_TEST_SUITE_P(Rules, DiarizerTimelineBinariser, ::testing::ValuesIn(binariserCases),
                         [](const ::testing::TestParamInfo<BinariserCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // The cast keeps std::isalnum defined for chars with the high bit
                                 // set, which would otherwise be passed as negative values.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// Each chunk carries two finalized frames of silence for both slots and three tentative frames, so
// after 40 chunks there are 80 finalized frames and 3 tentative ones.
TEST(DiarizerTimeline, TentativeListsHoldOnlyTheLastChunksSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 2});
    for (int chunk = 0; chunk < 40; ++chunk) {
        // Slot 0 speaks in every chunk's tentative part, slot 1 in every other one.
        const float slot1 = chunk % 2 == 0 ? 0.9f : 0.0f;
        const DiarizerTimelineUpdate update =
            timeline.addPredictions({0, 0, 0, 0}, {0.8f, slot1, 0.8f, slot1, 0, 0});
        const auto speakers = timeline.speakers();
        // Slot 0's tentative run over frames 0 and 2 of the tentative part must be replaced each
        // chunk, never piled up.
        ASSERT_EQ(speakers.at(0)->tentativeSegmentCount(), 1);
        // Slot 1 keeps its speaker entry in silent chunks, but its tentative list must be emptied
        // there.
        ASSERT_EQ(speakers.at(1)->tentativeSegmentCount(), chunk % 2 == 0 ? 1 : 0);
        EXPECT_EQ(heldSegments(timeline, false), describeSegments(update.tentativeSegments));
        // The finalized part is all zeros, so no finalized segment may appear however many chunks
        // arrive.
        EXPECT_EQ(speakers.at(0)->finalizedSegmentCount(), 0);
    }
    EXPECT_EQ(timeline.numFinalizedFrames(), 80);
    EXPECT_EQ(timeline.numTentativeFrames(), 3);
}

// With storeSegments off, updates still report segments, but neither a streamed timeline nor one
// built from predictions keeps speakers. In the first call, slot 0 speaks in frame 0, slot 1 in
// frame 1, and both in tentative frame 3.
TEST(DiarizerTimeline, WithoutStoredSegmentsUpdatesCarryThemAndNoSpeakerExists) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 2, .storeSegments = false});
    const DiarizerTimelineUpdate first = timeline.addPredictions({0.9f, 0, 0, 0.9f, 0, 0}, {0.9f, 0.9f});
    EXPECT_EQ(describeSegments(first.finalizedSegments), (Texts{"0:[0,1) 0.9", "1:[1,2) 0.9"}));
    EXPECT_EQ(describeSegments(first.tentativeSegments), (Texts{"0:[3,4) 0.9", "1:[3,4) 0.9"}));
    timeline.finalize();
    const DiarizerTimeline rebuilt({0.9f, 0, 0, 0.9f, 0, 0}, DiarizerTimelineConfig{.numSpeakers = 2,
                                                                                  .storeSegments = false},
                                   true);
    // std::as_const gives both pointers the same const type, so the braced list can deduce a
    // single element type.
    for (const DiarizerTimeline* t : {&std::as_const(timeline), &rebuilt}) {
        EXPECT_TRUE(t->speakers().empty());
        EXPECT_FALSE(t->hasSegments());
    }
}

// Feeds five chunks, each with 30 finalized frames and the next 5 frames as tentative, so 150
// frames end up finalized and frames 150 to 154 stay tentative.
TEST(DiarizerTimeline, StoredPredictionsAreBoundedByMaxStoredFrames) {
    // 150 frames of one slot, value f / 1000 at frame f, in chunks of 30 with 5 tentative frames.
    const auto valueAt = [](int64_t frame) { return static_cast<float>(frame) / 1000.0f; };
    const auto feed = [&](DiarizerTimeline& timeline) {
        for (int64_t start = 0; start < 150; start += 30) {
            std::vector<float> finalized, tentative;
            for (int64_t f = start; f < start + 30; ++f) finalized.push_back(valueAt(f));
            for (int64_t f = start + 30; f < start + 35; ++f) tentative.push_back(valueAt(f));
            timeline.addPredictions(finalized, tentative);
        }
    };

    DiarizerTimeline bounded(DiarizerTimelineConfig{.maxStoredFrames = 100});
    feed(bounded);
    EXPECT_EQ(bounded.numFinalizedFrames(), 150);
    EXPECT_EQ(bounded.finalizedPredictions().size(), 100u);
    // The range runs one frame past both ends: only frames 50 to 149 remain in the 100-frame
    // window, and only frames 150 to 154 are tentative.
    for (int64_t frame = -1; frame < 160; ++frame) {
        const float expected = frame >= 50 && frame < 150 ? valueAt(frame) : notANumber;
        EXPECT_THAT(bounded.probability(0, frame), ::testing::NanSensitiveFloatEq(expected)) << frame;
        const float expectedTentative = frame >= 150 && frame < 155 ? valueAt(frame) : notANumber;
        EXPECT_THAT(bounded.tentativeProbability(0, frame), ::testing::NanSensitiveFloatEq(expectedTentative))
            << frame;
    }
    // Slot 1 and slot -1 lie outside the single configured slot, so they read as NaN even for a
    // stored frame.
    EXPECT_TRUE(std::isnan(bounded.probability(1, 100)));
    EXPECT_TRUE(std::isnan(bounded.probability(-1, 100)));
    // Finalizing appends the 5 tentative frames, which moves the window to frames 55 to 154 and
    // drops frame 54.
    bounded.finalize();
    EXPECT_EQ(bounded.numFinalizedFrames(), 155);
    EXPECT_EQ(bounded.probability(0, 154), valueAt(154));
    EXPECT_TRUE(std::isnan(bounded.probability(0, 54)));

    // A bound of zero stores no finalized values, yet the timeline still counts frames and keeps
    // the current tentative values until finalize.
    DiarizerTimeline none(DiarizerTimelineConfig{.maxStoredFrames = 0});
    feed(none);
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.tentativePredictions().size(), 5u);
    none.finalize();
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_TRUE(none.tentativePredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 155);
    // Duration follows the frame count: 155 frames at 0.08 each.
    EXPECT_FLOAT_EQ(none.duration(), 155 * 0.08f);

    // The bound counts frames, each of numSpeakers values: 2 slots keep 3 × 2 of 5 × 2 values.
    DiarizerTimeline twoSlots(DiarizerTimelineConfig{.numSpeakers = 2, .maxStoredFrames = 3});
    // Five frames with two values each: the window keeps frames 2 to 4. Frame 2, slot 1 is 0.21,
    // and frame 1 is gone.
    twoSlots.addPredictions({0.00f, 0.01f, 0.10f, 0.11f, 0.20f, 0.21f, 0.30f, 0.31f, 0.40f, 0.41f}, {});
    EXPECT_EQ(twoSlots.finalizedPredictions(), (std::vector<float>{0.20f, 0.21f, 0.30f, 0.31f, 0.40f, 0.41f}));
    EXPECT_EQ(twoSlots.probability(1, 2), 0.21f);
    EXPECT_TRUE(std::isnan(twoSlots.probability(1, 1)));
}

TEST(DiarizerTimeline, MisalignedCountsThrowAndLeaveTheTimelineUnchanged) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 4});
    const std::vector<float> frame = {0.9f, 0, 0, 0};
    // Seeds finalized, tentative and segment state, so each snapshot comparison checks something
    // that a partial change could disturb.
    timeline.addPredictions({0, 0, 0, 0, 0.9f, 0, 0, 0}, {0.9f, 0, 0, 0});
    // Takes a snapshot of every observable part of the timeline, so the test can compare it after
    // each failed call.
    const auto before = [&] {
        return std::tuple(timeline.finalizedPredictions(), timeline.tentativePredictions(),
                          timeline.numFinalizedFrames(), heldSegments(timeline, true), heldSegments(timeline, false));
    };
    const auto state = before();
    // Ten values do not divide into frames of four slots.
    const std::vector<float> ten(10, 0.9f);

    struct Case {
        std::function<void()> call;
        DiarizerTimelineError::Case kind;
        std::string text;
    };
    // Each case pairs a call with the error kind and exact message it must raise. The chunk case
    // claims 2 finalized frames but passes 4 values, which is one frame for 4 slots. The
    // constructor case throws before any object exists, so only the unchanged original timeline is
    // checked.
    const Case cases[] = {
        {[&] { timeline.addPredictions(ten, frame); },
         DiarizerTimelineError::Case::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {[&] { timeline.addPredictions(frame, {0.9f}); },
         DiarizerTimelineError::Case::misalignedTentativePredictions,
         "The number of tentative predictions (1) isn't a multiple of the speaker count (4)."},
        {[&] { timeline.addChunk(DiarizerChunkResult(2, frame, 2, {}, 0)); },
         DiarizerTimelineError::Case::mismatchedFinalizedFrameCount,
         "The chunk's finalized frame count (2) doesn't match the number of frames of its finalized predictions (1)."},
        {[&] { timeline.rebuild(ten, {}, true, true); },
         DiarizerTimelineError::Case::misalignedFinalizedPredictions,
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {[&] { DiarizerTimeline built(frame, ten, DiarizerTimelineConfig{.numSpeakers = 4}, true); },
         DiarizerTimelineError::Case::misalignedTentativePredictions,
         "The number of tentative predictions (10) isn't a multiple of the speaker count (4)."},
    };
    for (const Case& c : cases) {
        // Returns the DiarizerTimelineError that the call throws, so its kind and message can be
        // checked.
        const auto error = errorThrownBy<DiarizerTimelineError>(c.call);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.what(), c.text);
        // The state must match the snapshot after every rejected call, including rebuild, which
        // would otherwise replace everything.
        EXPECT_EQ(before(), state) << c.text;
    }
}

// The chunk starts at frame 40 and has 2 finalized frames of two slots and 1 tentative frame. Its
// startFrame is passed back unchanged, while segments are counted from the timeline's own frame 0.
TEST(DiarizerTimeline, AddChunkCarriesTheCallersChunkIntoTheUpdate) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 2});
    const DiarizerTimelineUpdate update = timeline.addChunk(DiarizerChunkResult(40, {0.9f, 0, 0.9f, 0}, 2, {0, 0.8f}, 1));
    EXPECT_EQ(update.chunkResult.startFrame, 40);
    EXPECT_EQ(describeSegments(update.tentativeSegments), (Texts{"0:[0,2) 0.9", "1:[2,3) 0.8"}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.numFrames(), 3);
    // Frame 2 is the only tentative frame, so slot 1 reads 0.8 there. Frame 1 is finalized, so it
    // reads as NaN from the tentative side.
    EXPECT_EQ(timeline.tentativeProbability(1, 2), 0.8f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 1)));
}

// With one slot, frame 0 speaks at 0.9, and tentative frames 2 and 3 speak at 0.8. Finalizing
// joins the values and moves the tentative segment into the finalized list.
TEST(DiarizerTimeline, FinalizeMovesTentativeFramesAndSegmentsWithoutRelabellingThem) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{});
    timeline.addPredictions({0.9f, 0}, {0.8f, 0.8f});
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.9f, 0, 0.8f, 0.8f}));
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(describeSegments(speaker->finalizedSegments()), (Texts{"0:[0,1) 0.9", "0:[2,4) 0.8"}));
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    const std::vector<DiarizerSegment> held = speaker->finalizedSegments();
    // The segment moved by finalize keeps isFinalized false, while the one finalized by streaming
    // keeps true.
    EXPECT_TRUE(held[0].isFinalized);
    EXPECT_FALSE(held[1].isFinalized);
}

// The cases run in sequence on the same timeline, so each rebuild replaces the previous one's
// state. The last case clears the name that the earlier cases keep. Slot 0 never speaks and has no
// speaker entry.
TEST(DiarizerTimeline, RebuildReplacesPredictionsAndSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = 2});
    timeline.upsertSpeaker("Ada", 1);
    timeline.addPredictions({0, 0.9f, 0, 0}, {});

    struct Case {
        bool keepingSpeakers;
        bool isComplete;
        Texts finalized, tentative;
        int64_t finalizedFrames;
    };
    // The update always reports the same lists. With isComplete set, the speakers hold the
    // tentative segment as finalized, and finalized frames count the tentative frame as well: 2 +
    // 1 = 3.
    const Case cases[] = {
        {true, false, {"1:[0,1) 0.7"}, {"1:[2,3) 0.6"}, 2},
        {true, true, {"1:[0,1) 0.7", "1:[2,3) 0.6"}, {}, 3},
        {false, true, {"1:[0,1) 0.7", "1:[2,3) 0.6"}, {}, 3},
    };
    for (const Case& c : cases) {
        // Prints the two flags as digits, for example "10".
        SCOPED_TRACE(std::to_string(c.keepingSpeakers) + std::to_string(c.isComplete));
        const DiarizerTimelineUpdate update = timeline.rebuild({0, 0.7f, 0, 0}, {0, 0.6f}, c.keepingSpeakers,
                                                               c.isComplete);
        EXPECT_EQ(describeSegments(update.finalizedSegments), (Texts{"1:[0,1) 0.7"}));
        EXPECT_EQ(describeSegments(update.tentativeSegments), (Texts{"1:[2,3) 0.6"}));
        EXPECT_EQ(update.chunkResult.startFrame, 0);
        EXPECT_EQ(update.chunkResult.finalizedFrameCount, 2);
        EXPECT_EQ(update.chunkResult.tentativeFrameCount, 1);
        EXPECT_EQ(heldSegments(timeline, true), c.finalized);
        EXPECT_EQ(heldSegments(timeline, false), c.tentative);
        EXPECT_EQ(timeline.numFinalizedFrames(), c.finalizedFrames);
        const auto speakers = timeline.speakers();
        EXPECT_EQ(speakers.size(), 1u);
        EXPECT_EQ(speakers.at(1)->name(), c.keepingSpeakers ? std::optional<std::string>("Ada") : std::nullopt);
    }
}

// Runs of speech with noise: each slot flips between speaking and silent with a small chance per
// frame, and its probability jitters around the state, sometimes across the thresholds.
std::vector<float> noisyRuns(int64_t frames, int64_t numSpeakers, uint32_t seed) {
    // A fixed seed gives the same predictions on every run, so the expected segments of the whole
    // recording are reproducible.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<bool> speaking(static_cast<size_t>(numSpeakers), false);
    std::vector<float> predictions;
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t s = 0; s < numSpeakers; ++s) {
            // Each slot draws once to flip and once for jitter per frame, in that order. Changing
            // the order changes every sequence.
            if (unit(random) < 0.12f) speaking[static_cast<size_t>(s)] = !speaking[static_cast<size_t>(s)];
            const float base = speaking[static_cast<size_t>(s)] ? 0.75f : 0.2f;
            // The jitter spans ±0.35, so speaking values fall in 0.4 to 1 after clamping and
            // silent ones in 0 to 0.55, both crossing the default 0.5 thresholds.
            predictions.push_back(std::clamp(base + (unit(random) - 0.5f) * 0.7f, 0.0f, 1.0f));
        }
    }
    return predictions;
}

// Splits each recording into chunks of random size and then finalizes. The segments, compared with
// exact floats, must equal those of a timeline built from the whole recording at once.
TEST(DiarizerTimeline, StreamingInChunksOfAnySizeGivesTheSegmentsOfTheWholeRecording) {
    constexpr int64_t numSpeakers = 3;
    constexpr int64_t frames = 400;
    const DiarizerTimelineConfig configs[] = {
        {.numSpeakers = numSpeakers},
        {.numSpeakers = numSpeakers, .minFramesOn = 2, .minFramesOff = 3},
        {.numSpeakers = numSpeakers, .onsetPadFrames = 2, .offsetPadFrames = 1, .minFramesOn = 1, .minFramesOff = 1},
        {.numSpeakers = numSpeakers, .onsetThreshold = 0.6f, .offsetThreshold = 0.4f, .onsetPadFrames = 1,
         .minFramesOn = 3, .minFramesOff = 4, .activityType = DiarizerActivityType::logits},
    };
    // Collects every held segment as a tuple and also requires that no tentative segment is left.
    const auto exactly = [](const DiarizerTimeline& timeline) {
        std::vector<std::tuple<int64_t, int64_t, int64_t, float>> segments;
        for (const auto& [slot, speaker] : timeline.speakers()) {
            EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
            for (const DiarizerSegment& s : speaker->finalizedSegments()) {
                segments.emplace_back(s.speakerIndex, s.startFrame, s.endFrame, s.activity);
            }
        }
        return segments;
    };
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<float> predictions = noisyRuns(frames, numSpeakers, seed);
        for (const DiarizerTimelineConfig& config : configs) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", minFramesOff " + std::to_string(config.minFramesOff));
            const DiarizerTimeline whole(predictions, config, true);

            DiarizerTimeline streamed(config);
            // A separate generator drives the chunk sizes, so they vary independently of the
            // prediction values. Sizes of zero are allowed for both parts.
            std::mt19937 random(seed * 7919);
            std::uniform_int_distribution<int64_t> finalizedSize(0, 25);
            std::uniform_int_distribution<int64_t> tentativeSize(0, 8);
            int64_t cursor = 0;
            while (true) {
                // Both sizes are clipped so that no chunk reads past frame 400.
                const int64_t finalizedFrames = std::min(finalizedSize(random), frames - cursor);
                const int64_t tentativeFrames = std::min(tentativeSize(random), frames - cursor - finalizedFrames);
                const auto at = [&](int64_t frame) { return predictions.begin() + frame * numSpeakers; };
                const int64_t tentativeStart = cursor + finalizedFrames;
                streamed.addPredictions(std::vector<float>(at(cursor), at(tentativeStart)),
                                        std::vector<float>(at(tentativeStart), at(tentativeStart + tentativeFrames)));
                // The cursor moves only past the finalized frames, so the next chunk sends this
                // chunk's tentative frames again.
                cursor = tentativeStart;
                // The last chunk's tentative frames reach the end of the recording.
                if (tentativeStart + tentativeFrames == frames) break;
            }
            streamed.finalize();

            // Guards against a vacuous match between two empty lists.
            EXPECT_FALSE(exactly(whole).empty());
            EXPECT_EQ(exactly(streamed), exactly(whole));
            EXPECT_EQ(streamed.finalizedPredictions(), predictions);
            EXPECT_EQ(streamed.numFinalizedFrames(), whole.numFinalizedFrames());
        }
    }
}

// Slot s speaks in each ten-frame block whose tens digit has parity s, so every finalized segment
// is 10 frames long and starts at 20k + 10s. The reader checks that each state it sees could exist
// between whole chunks.
TEST(DiarizerTimeline, ReadersOnAnotherThreadSeeConsistentValuesWhileChunksArrive) {
    constexpr int64_t numSpeakers = 2;
    constexpr int64_t chunkFrames = 10;
    constexpr int64_t chunks = 300;
    // Slot s speaks during frames whose tens digit has parity s.
    const auto valueAt = [](int64_t frame, int64_t slot) {
        return (frame / 10) % 2 == slot ? 0.9f : 0.1f;
    };
    // The threads hold this state through a shared_ptr, so it stays alive if they are detached.
    struct Shared {
        DiarizerTimeline timeline{DiarizerTimelineConfig{.numSpeakers = numSpeakers}};
        testing::Gate readerStarted;
        // The writer stops half way until a read that began there has ended, so a read between
        // the chunks happens however the threads are scheduled.
        std::atomic<bool> halfWritten = false;
        testing::Gate readDuringWrites;
        // -1 means that no read has been recorded half way yet.
        std::atomic<int64_t> framesSeenHalfWay = -1;
        std::atomic<bool> writerDone = false;
        testing::Countdown finished{2};
        // The threads count failed checks here, and the main thread checks the total once both
        // threads have ended.
        std::atomic<int> inconsistencies = 0;
    };
    const auto shared = std::make_shared<Shared>();

    std::thread writer([shared, valueAt] {
        (void)shared->readerStarted.waitForArrivals(1);
        for (int64_t chunk = 0; chunk < chunks; ++chunk) {
            // Before chunk 150, the writer raises the flag and waits at readDuringWrites, so the
            // reader can record the frame count at that point.
            if (chunk == chunks / 2) {
                shared->halfWritten = true;
                (void)shared->readDuringWrites.pass();
            }
            std::vector<float> finalized, tentative;
            for (int64_t f = chunk * chunkFrames; f < (chunk + 1) * chunkFrames; ++f) {
                for (int64_t s = 0; s < numSpeakers; ++s) finalized.push_back(valueAt(f, s));
            }
            // Each chunk's single tentative frame is the first frame of the next chunk.
            for (int64_t s = 0; s < numSpeakers; ++s) tentative.push_back(valueAt((chunk + 1) * chunkFrames, s));
            shared->timeline.addPredictions(std::move(finalized), std::move(tentative));
        }
        // The flag is set before the countdown, so the reader's loop can end before the main
        // thread's wait returns.
        shared->writerDone = true;
        shared->finished.countDown();
    });
    std::thread reader([shared, valueAt] {
        bool sawSegments = false;
        int64_t lastFrames = 0;
        const auto check = [&](bool consistent) {
            if (!consistent) ++shared->inconsistencies;
        };
        shared->readerStarted.open();
        (void)shared->readerStarted.pass();
        while (!shared->writerDone) {
            // The flag is read before the frame count, so a read that sees it takes its count
            // while the writer is still held at the gate, at 1500 frames.
            const bool halfWay = shared->halfWritten;
            const int64_t frames = shared->timeline.numFinalizedFrames();
            // Frame counts may never fall and must move in whole chunks of 10 frames.
            check(frames >= lastFrames && frames % chunkFrames == 0);
            lastFrames = frames;
            if (frames > 0) {
                // Frames once finalized stay stored with their values.
                for (int64_t s = 0; s < numSpeakers; ++s) check(shared->timeline.probability(s, frames - 1) == valueAt(frames - 1, s));
            }
            const bool hasSegments = shared->timeline.hasSegments();
            // Once segments have appeared, hasSegments may not return to false.
            check(hasSegments || !sawSegments);
            sawSegments = hasSegments;
            for (const auto& [slot, speaker] : shared->timeline.speakers()) {
                check(speaker->index() == slot);
                for (const DiarizerSegment& segment : speaker->finalizedSegments()) {
                    check(segment.speakerIndex == slot && segment.length() == 10 && segment.startFrame % 20 == slot * 10);
                }
                // Each chunk's tentative part is a single frame, so a speaker can hold at most one
                // tentative segment.
                check(speaker->tentativeSegmentCount() <= 1);
            }
            // Records the half-way count only once, then opens the gate to release the writer.
            if (halfWay && shared->framesSeenHalfWay < 0) {
                shared->framesSeenHalfWay = frames;
                shared->readDuringWrites.open();
            }
        }
        shared->finished.countDown();
    });

    const bool bothFinished = shared->finished.waitFor();
    if (!bothFinished) {
        // A deadlock: leave the threads to the process's end; they hold the shared state alive.
        writer.detach();
        reader.detach();
        FAIL() << "the writer and the reader did not finish: a deadlock";
    }
    writer.join();
    reader.join();
    EXPECT_EQ(shared->inconsistencies, 0);
    // The writer paused before chunk 150, after 150 × 10 frames.
    EXPECT_EQ(shared->framesSeenHalfWay, chunks / 2 * chunkFrames);
    EXPECT_EQ(shared->timeline.numFinalizedFrames(), chunks * chunkFrames);
}

}  // namespace
}  // namespace tessaro
