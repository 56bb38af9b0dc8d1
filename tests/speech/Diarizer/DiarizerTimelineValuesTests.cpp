/*
 * These tests check the value types around the diarizer timeline, most of them as tables of cases
 * run in a loop. They cover how the timeline configuration turns seconds into whole frame counts,
 * and how it refuses counts that are not finite or that overflow. They also cover the speaker-slot
 * check, and the sigmoid and logit activity transforms. For segments they check equality and
 * ordering, overlap, extension and absorbing another segment. The last tests check chunk reads
 * that return zero outside their parts, and the exact text of every timeline error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "speech/Diarizer/Diarizer.h"
#include "speech/Diarizer/DiarizerActivityType.h"
#include "speech/Diarizer/DiarizerChunkResult.h"
#include "speech/Diarizer/DiarizerSegment.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/DiarizerTimelineError.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using testing::errorThrownBy;

// Compile-time check: the build itself fails if Diarizer stops being abstract, before any test
// runs.
static_assert(std::is_abstract_v<Diarizer>);

// The arguments to fromDurations are, in order: slot count, frame duration, onset and offset
// thresholds, onset pad, offset pad, minimum on and off durations, activity type, stored-frame
// limit and segment storing. Passing nullopt for the first two must give the same value as a
// default-constructed config.
TEST(DiarizerTimelineConfig, AbsentSlotCountAndFrameDurationResolveToOneSlotOf80Milliseconds) {
    const DiarizerTimelineConfig config = DiarizerTimelineConfig::fromDurations(
        std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids, std::nullopt, true);
    EXPECT_EQ(config.numSpeakers, 1);
    EXPECT_EQ(config.frameDurationSeconds, 0.08f);
    EXPECT_EQ(config, DiarizerTimelineConfig{});
    EXPECT_EQ(DiarizerTimelineConfig::defaultConfig(1, 0.08f), DiarizerTimelineConfig{});

    const DiarizerTimelineConfig sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer.numSpeakers, 4);
    EXPECT_EQ(sortformer.frameDurationSeconds, 0.08f);
    EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.offsetThreshold, 0.5f);
    EXPECT_EQ(sortformer.minFramesOn + sortformer.minFramesOff + sortformer.onsetPadFrames, 0);
    EXPECT_EQ(sortformer.maxStoredFrames, std::nullopt);
    EXPECT_EQ(sortformer.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(sortformer.storeSegments);
}

// Rounding of each quotient: 1.25 gives 1, 0.5 gives 1, 2.5 gives 3, -0.5 gives -1 and 0.375 gives
// 0. Ties at .5 therefore move away from zero in both directions.
TEST(DiarizerTimelineConfig, SecondsBecomeFramesRoundingHalvesAwayFromZero) {
    struct Case {
        float seconds;
        float frameDurationSeconds;
        int64_t frames;
    };
    // The quotients in float are 1.25, 0.5, 2.5, -0.5 and 0.375.
    const Case cases[] = {{0.1f, 0.08f, 1}, {0.04f, 0.08f, 1}, {0.2f, 0.08f, 3}, {-0.04f, 0.08f, -1}, {0.03f, 0.08f, 0}};
    using Setter = void (DiarizerTimelineConfig::*)(float);
    using Frames = int64_t DiarizerTimelineConfig::*;
    using Getter = float (DiarizerTimelineConfig::*)() const;
    // Each row pairs a setter with the frame field it writes and the getter that reads it back.
    // Every case runs against all four rows.
    const std::tuple<Setter, Frames, Getter> fields[] = {
        {&DiarizerTimelineConfig::setOnsetPadSeconds, &DiarizerTimelineConfig::onsetPadFrames,
         &DiarizerTimelineConfig::onsetPadSeconds},
        {&DiarizerTimelineConfig::setOffsetPadSeconds, &DiarizerTimelineConfig::offsetPadFrames,
         &DiarizerTimelineConfig::offsetPadSeconds},
        {&DiarizerTimelineConfig::setMinDurationOn, &DiarizerTimelineConfig::minFramesOn,
         &DiarizerTimelineConfig::minDurationOn},
        {&DiarizerTimelineConfig::setMinDurationOff, &DiarizerTimelineConfig::minFramesOff,
         &DiarizerTimelineConfig::minDurationOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.frameDurationSeconds));
        for (const auto& [set, frames, get] : fields) {
            // A fresh config for each row keeps one setter's result from showing up in another
            // row's check.
            DiarizerTimelineConfig config{.frameDurationSeconds = c.frameDurationSeconds};
            (config.*set)(c.seconds);
            EXPECT_EQ(config.*frames, c.frames);
            // The getter returns frames times frame duration, not the seconds given. For example,
            // 0.1 s at 0.08 becomes 1 frame, which reads back as 0.08 s. The expected value uses
            // the same float multiply, so exact equality holds.
            EXPECT_EQ((config.*get)(), c.frameDurationSeconds * static_cast<float>(c.frames));
        }
        // The same seconds go into all four duration arguments, so every frame field of the
        // expected config equals c.frames.
        const DiarizerTimelineConfig built =
            DiarizerTimelineConfig::fromDurations(2, c.frameDurationSeconds, 0.6f, 0.4f, c.seconds, c.seconds,
                                                  c.seconds, c.seconds, DiarizerActivityType::logits, 7, false);
        const DiarizerTimelineConfig expected{.numSpeakers = 2,
                                              .frameDurationSeconds = c.frameDurationSeconds,
                                              .onsetThreshold = 0.6f,
                                              .offsetThreshold = 0.4f,
                                              .onsetPadFrames = c.frames,
                                              .offsetPadFrames = c.frames,
                                              .minFramesOn = c.frames,
                                              .minFramesOff = c.frames,
                                              .maxStoredFrames = 7,
                                              .activityType = DiarizerActivityType::logits,
                                              .storeSegments = false};
        EXPECT_EQ(built, expected);
    }
}

TEST(DiarizerTimelineConfig, FrameCountsThatAreNotFiniteOrDoNotFitAreRefusedNamingTheField) {
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        // Each thunk must throw a DiarizerTimelineError. errorThrownBy returns that error for
        // inspection.
        std::function<void()> convert;
        std::string field;
    };
    const Case cases[] = {
        {[&] { DiarizerTimelineConfig{}.setOnsetPadSeconds(infinity); }, "onsetPadSeconds"},
        {[&] { DiarizerTimelineConfig{}.setOffsetPadSeconds(std::nanf("")); }, "offsetPadSeconds"},
        {[&] { DiarizerTimelineConfig{}.setMinDurationOn(1e30f); }, "minDurationOn"},
        {[&] { DiarizerTimelineConfig{}.setMinDurationOff(-1e30f); }, "minDurationOff"},
        // A zero frame duration gives no frame count at all: 0 / 0 is NaN.
        {[&] {
             // The expected field is onsetPadSeconds, the first duration in argument order, while
             // all four durations are zero here.
             DiarizerTimelineConfig::fromDurations(1, 0.0f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
                                                   std::nullopt, true);
         },
         "onsetPadSeconds"},
        {[&] { DiarizerSegment::fromTimes(0, infinity, 1, true, 0.08f); }, "startTime"},
        {[&] { DiarizerSegment::fromTimes(0, 0, 1e30f, true, 0.08f); }, "endTime"},
    };
    for (const Case& c : cases) {
        const auto error = errorThrownBy<DiarizerTimelineError>(c.convert);
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Case::unrepresentableFrameCount);
        EXPECT_EQ(error.field(), c.field);
        // An rfind starting at position 0 only matches at the start, so this is a starts-with
        // test: the message must begin with the field name followed by " (".
        EXPECT_EQ(std::string(error.what()).rfind(c.field + " (", 0), 0u) << error.what();
    }
    // The largest float below 2^63 still fits.
    DiarizerTimelineConfig config{.frameDurationSeconds = 1};
    // At one second per frame the quotient is the value itself. The largest float below 2^63 is
    // 2^63 minus 2^39, which is 9223371487098961920, because floats in [2^62, 2^63) are spaced
    // 2^39 apart.
    config.setMinDurationOn(9.2233715e18f);
    EXPECT_EQ(config.minFramesOn, 9223371487098961920);
}

TEST(DiarizerTimelineConfig, ATimelineNeedsAtLeastOneSlot) {
    // Zero and a negative count are refused the same way, and the message repeats the count given.
    for (const int64_t numSpeakers : {0, -3}) {
        const auto error = errorThrownBy<DiarizerTimelineError>(
            [&] { DiarizerTimeline timeline(DiarizerTimelineConfig{.numSpeakers = numSpeakers}); });
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Case::invalidSpeakerCount);
        EXPECT_EQ(error.what(), "The timeline configuration's numSpeakers (" + std::to_string(numSpeakers) +
                                    ") must be at least 1.");
    }
}

TEST(DiarizerActivityType, SigmoidsPassProbabilitiesAndLogitsClampThem) {
    // The logit transform clamps probabilities into [smallest, largest] before taking ln(p / (1 −
    // p)), so 0 and 1 give finite values.
    const float smallest = 0.000001f;
    const float largest = 0.999999f;
    struct Case {
        DiarizerActivityType type;
        float probability;
        float activity;
    };
    // Sigmoids pass the value through unchanged, even 0. For logits, 0 and -2 both clamp to
    // smallest, 1 and 2 clamp to largest, 0.5 gives ln 1 = 0, and 0.75 gives ln(0.75 / 0.25) = ln
    // 3.
    const Case cases[] = {
        {DiarizerActivityType::sigmoids, 0.0f, 0.0f},
        {DiarizerActivityType::sigmoids, 0.73f, 0.73f},
        {DiarizerActivityType::logits, 0.0f, std::log(smallest / (1.0f - smallest))},
        {DiarizerActivityType::logits, -2.0f, std::log(smallest / (1.0f - smallest))},
        // ln(p / (1 − p)) of the clamped value, with 1 − p as float arithmetic gives it.
        {DiarizerActivityType::logits, 1.0f, std::log(largest / (1.0f - largest))},
        {DiarizerActivityType::logits, 2.0f, std::log(largest / (1.0f - largest))},
        {DiarizerActivityType::logits, 0.5f, 0.0f},
        {DiarizerActivityType::logits, 0.75f, std::log(3.0f)},
    };
    for (const Case& c : cases) {
        // evaluationFunction returns a callable chosen by activity type; the type is printed as
        // its integer value on failure.
        EXPECT_FLOAT_EQ(evaluationFunction(c.type)(c.probability), c.activity)
            << static_cast<int>(c.type) << " of " << c.probability;
    }
}

// The constructor takes slot, start frame, end frame, finalized flag, frame duration and activity.
// Equality ignores the flag, the frame duration, the activity and the id, and each construction
// draws a new id.
TEST(DiarizerSegment, EqualityAndOrderLookAtFramesAndSlotOnly) {
    const DiarizerSegment a(1, 4, 10, true, 0.08f, 0.9f);
    const DiarizerSegment sameFrames(1, 4, 10, false, 0.1f, 0.2f);
    EXPECT_NE(a.id(), sameFrames.id());
    EXPECT_EQ(a, sameFrames);

    // Each row is strictly ordered before the next: start, then end, then slot decides.
    const DiarizerSegment ordered[] = {
        {3, 2, 12, true, 0.08f}, {0, 4, 9, true, 0.08f}, {0, 4, 10, true, 0.08f}, {2, 4, 10, true, 0.08f}};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(ordered[i], ordered[i + 1]) << i;
        EXPECT_NE(ordered[i], ordered[i + 1]) << i;
    }
}

// Frames 5 to 10 at 0.08 s give 0.4 s to 0.8 s and a length of 5. The label uses slot index 2 as
// it stands.
TEST(DiarizerSegment, DerivedValuesOverlapAndExtension) {
    DiarizerSegment segment(2, 5, 10, true, 0.08f, 0.5f);
    EXPECT_EQ(segment.length(), 5);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.4f);
    EXPECT_FLOAT_EQ(segment.endTime(), 0.8f);
    EXPECT_FLOAT_EQ(segment.duration(), 0.4f);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 2");

    struct Case {
        int64_t start, end;
        bool overlaps;
    };
    // Against frames 5 to 10, a shared boundary frame counts as overlap (10..12 and 0..5). A gap
    // of one frame does not (11..12 and 0..4). A range inside the segment overlaps.
    const Case cases[] = {{10, 12, true}, {0, 5, true}, {11, 12, false}, {0, 4, false}, {6, 7, true}};
    for (const Case& c : cases) {
        const DiarizerSegment other(0, c.start, c.end, true, 0.08f);
        EXPECT_EQ(segment.overlaps(other), c.overlaps) << c.start << ".." << c.end;
        // Overlap is checked in both directions, so it must be symmetric.
        EXPECT_EQ(other.overlaps(segment), c.overlaps) << c.start << ".." << c.end;
    }

    // The extend calls only widen the range: start 7 is later than 5 and end 8 is earlier than 10,
    // so both are ignored until 3 and 12 arrive.
    segment.extendStart(7);
    segment.extendEnd(8);
    EXPECT_EQ(segment.startFrame, 5);
    EXPECT_EQ(segment.endFrame, 10);
    segment.extendStart(3);
    segment.extendEnd(12);
    EXPECT_EQ(segment.startFrame, 3);
    EXPECT_EQ(segment.endFrame, 12);

    // fromTimes takes slot, start time, end time, finalized flag, frame duration and activity, and
    // divides the times by the frame duration.
    const DiarizerSegment fromTimes = DiarizerSegment::fromTimes(1, 0.2f, 0.44f, false, 0.08f, 0.3f);
    EXPECT_EQ(fromTimes.startFrame, 3);  // 2.5 rounds away from zero
    EXPECT_EQ(fromTimes.endFrame, 6);    // 5.5
    EXPECT_FALSE(fromTimes.isFinalized);
    EXPECT_EQ(fromTimes.activity, 0.3f);
}

// absorb takes the union of both frame ranges and a length-weighted mean of the activities, and it
// keeps its own slot.
TEST(DiarizerSegment, AbsorbWeighsActivitiesByLength) {
    struct Case {
        int64_t ownStart, ownEnd;
        float ownActivity;
        int64_t otherStart, otherEnd;
        float otherActivity;
        int64_t start, end;
        float activity;
    };
    // Case 1: lengths 2 and 3 give frames 0 to 8 and (1.8 + 1.2) / 5 = 0.6. Case 3: the empty
    // segment weighs nothing, so 0.5 stays. In case 2 the total length is zero and the activity
    // becomes 0.
    const Case cases[] = {
        {0, 2, 0.9f, 5, 8, 0.4f, 0, 8, (0.9f * 2 + 0.4f * 3) / 5},
        {6, 6, 0.9f, 3, 3, 0.7f, 3, 6, 0.0f},  // two empty segments
        {4, 6, 0.5f, 5, 5, 1.0f, 4, 6, 0.5f},
    };
    for (const Case& c : cases) {
        DiarizerSegment own(0, c.ownStart, c.ownEnd, true, 0.08f, c.ownActivity);
        own.absorb(DiarizerSegment(1, c.otherStart, c.otherEnd, false, 0.08f, c.otherActivity));
        EXPECT_EQ(own.startFrame, c.start);
        EXPECT_EQ(own.endFrame, c.end);
        EXPECT_FLOAT_EQ(own.activity, c.activity);
        // The absorbed segment's slot 1 is dropped.
        EXPECT_EQ(own.speakerIndex, 0);
    }
}

// Values are stored frame by frame, with the slot varying fastest, so index = frame × 2 + slot.
// Speaker 1 at frame 1 reads index 3, which is 0.4. The tentative part starts after the 2
// finalized frames, at 10 + 2.
TEST(DiarizerChunkResult, ReadsRelativeFramesAndZeroOutsideItsParts) {
    // Two slots; finalized frames 0-1, tentative frame 0 (absolute 12).
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    struct Case {
        int64_t speaker, frame;
        float finalized, tentative;
    };
    // Tentative frame 1 lies past the single tentative frame, so it reads 0. Slot 2, frame 2 and
    // the negative indices all fall outside and read 0.
    const Case cases[] = {
        {0, 0, 0.1f, 0.5f}, {1, 1, 0.4f, 0.0f}, {2, 0, 0.0f, 0.0f}, {0, 2, 0.0f, 0.0f},
        {-1, 0, 0.0f, 0.0f}, {0, -1, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk.probability(c.speaker, c.frame, 2), c.finalized) << c.speaker << "@" << c.frame;
        EXPECT_EQ(chunk.tentativeProbability(c.speaker, c.frame, 2), c.tentative) << c.speaker << "@" << c.frame;
    }
    // A stated count larger than the array reads 0, not past it.
    const DiarizerChunkResult overstated(0, {0.7f}, 3, {}, 0);
    // Slot 0, frame 2 with one slot is index 2, while the array holds one value.
    EXPECT_EQ(overstated.probability(0, 2, 1), 0.0f);
}

TEST(DiarizerTimelineError, Descriptions) {
    using Error = DiarizerTimelineError;
    const std::pair<Error, std::string> cases[] = {
        {Error::misalignedFinalizedPredictions(10, 4),
         "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."},
        {Error::misalignedTentativePredictions(7, 2),
         "The number of tentative predictions (7) isn't a multiple of the speaker count (2)."},
        {Error::mismatchedFinalizedFrameCount(3, 2),
         "The chunk's finalized frame count (3) doesn't match the number of frames of its finalized predictions (2)."},
        {Error::invalidSpeakerCount(0), "The timeline configuration's numSpeakers (0) must be at least 1."},
        {Error::unrepresentableFrameCount("minDurationOn", 1e30f, 0.08f),
         "minDurationOn (1e+30 s at 0.08 s per frame) isn't a frame count the timeline can hold."},
        {Error::mismatchedSnapshot(2, 4), "The snapshot holds 2 speaker slots but the timeline has 4."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // counts() returns the two numbers in the order they were passed.
    EXPECT_EQ(Error::misalignedFinalizedPredictions(10, 4).counts(), (std::array<int64_t, 2>{10, 4}));
}

}  // namespace
}  // namespace tessaro
