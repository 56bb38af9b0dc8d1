/*
 * Exercises SortformerDiarizer on whole recordings and on speaker enrollment, using synthetic
 * speaker-turn audio and model bundles written under a temporary home. Each test builds a diarizer
 * through the fixture's make, which points the model factory at that home's models folder. The
 * fixture clears the synthetic backend's recorded calls before and after every test, so the calls
 * a test reads are its own. Whole-recording runs go through processComplete with a progress
 * callback and are checked against the timeline, the frame count, the log or the FIFO lengths the
 * backend saw. Enrollment tests check which slot gets named, what is logged, and what state the
 * clip leaves for later streaming.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/system/SystemLog.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/diarizer/SortformerModel.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using platform::system::LogType;
using testing::expectErrorCase;
using testing::LogCapture;
using testing::TemporaryHome;
using testing::sortformer::Turn;
namespace sortformer = testing::sortformer;
using ErrorCase = SortformerError::Case;

// Matches whole messages of one log type exactly, so a longer line that merely contains text does
// not count.
bool hasSortformerMessage(const LogCapture& logs, LogType type, const std::string& text) {
    const auto messages = logs.messages(type);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The "fifo_lengths" input of each recorded call of the default bundle.
std::vector<int64_t> recordedFifoLengths() {
    std::vector<int64_t> lengths;
    // Only calls recorded since the last clearRecordedCalls appear, in call order, and only
    // element 0 of each call's fifo_lengths array is taken.
    for (const auto& call : testing::SyntheticBackend::install().recordedCalls("Sortformer_v2.1")) {
        lengths.push_back(static_cast<int64_t>(call.inputs.multiArray("fifo_lengths")->value(0)));
    }
    return lengths;
}

class SortformerWholeRecordingTest : public ::testing::Test {
protected:
    // Clearing on both sides keeps calls left by earlier tests out of recordedFifoLengths.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }
    void TearDown() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Defaults give the standard Sortformer config and timeline; the record = true option is
    // passed where a test reads recorded calls.
    std::unique_ptr<SortformerDiarizer> make(
        const SortformerConfig& config = SortformerConfig::defaultConfig(),
        const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault(),
        const sortformer::ModelOptions& options = {}) {
        return sortformer::makeSortformerDiarizer(home.root() / "models", config, timelineConfig, options);
    }

    TemporaryHome home;
};

TEST_F(SortformerWholeRecordingTest, ProgressCountsTheSamplesOfTheFinalizedCores) {
    auto diarizer = make();
    // Speaker 0 for 4 s, 2 s of silence (slot -1) and speaker 2 for 4 s make 10 s, which is 160000
    // samples at 16 kHz.
    const std::vector<float> audio = sortformer::speakerTurns({{0, 4.0}, {-1, 2.0}, {2, 4.0}});
    std::vector<std::tuple<int64_t, int64_t, int64_t>> calls;
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                              [&](int64_t done, int64_t total, int64_t chunks) { calls.emplace_back(done, total, chunks); });
    // 125 frames in cores of 6: 21 chunks of 7680 samples, the last capped at the recording.
    ASSERT_EQ(calls.size(), 21u);
    for (int64_t k = 1; k <= 21; ++k) {
        // Call k reports 7680·k samples done, 160000 total and k chunks; for k = 20 that is
        // 153600, while k = 21 would give 161280 and is capped to 160000.
        EXPECT_EQ(calls[k - 1], std::make_tuple(std::min<int64_t>(7680 * k, 160000), 160000, k)) << k;
    }
    EXPECT_EQ(diarizer->numFramesProcessed(), 125);
    sortformer::expectSegmentsAtTurns(*diarizer->timeline(), {{0, 4.0}, {-1, 2.0}, {2, 4.0}});
}

TEST_F(SortformerWholeRecordingTest, AStreamAfterAWholeRecordingFinalizesEveryFrameOfItsAudio) {
    // 32239 samples start ⌈32239 / 1280⌉ = 26 model frames.
    const std::vector<float> tone = sortformer::speakerTurns({{1, 32239.0 / 16000.0}});
    ASSERT_EQ(tone.size(), 32239u);
    // A fresh diarizer streaming the tone alone and finalizing gives the reference predictions
    // that the later stream must reproduce.
    auto fresh = make();
    fresh->process(tone, std::nullopt);
    ASSERT_TRUE(fresh->finalizeSession());
    ASSERT_EQ(fresh->numFramesProcessed(), 26);
    const std::vector<float> expected = fresh->timeline()->finalizedPredictions();

    // Whether or not the recording was finalized, the stream that follows must behave the same.
    for (const bool finalizeRecording : {false, true}) {
        SCOPED_TRACE(finalizeRecording);
        auto diarizer = make();
        diarizer->processComplete(sortformer::speakerTurns({{0, 10.0}}), std::nullopt, std::nullopt, finalizeRecording,
                                  {});
        const int64_t recordingFrames = diarizer->numFramesProcessed();
        ASSERT_EQ(recordingFrames, 125);
        // The stream's first chunk takes the place of the recording's tentative frames.
        const int64_t finalizedBefore = diarizer->timeline()->numFinalizedFrames();
        diarizer->process(tone, std::nullopt);
        ASSERT_TRUE(diarizer->finalizeSession());
        EXPECT_EQ(diarizer->numFramesProcessed(), recordingFrames + 26);
        // Exactly 26 more frames become final, one per model frame of the tone.
        EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), finalizedBefore + 26);
        const std::vector<float> all = diarizer->timeline()->finalizedPredictions();
        ASSERT_GE(all.size(), expected.size());
        // The tail of the finalized predictions equals the fresh run's, so the recording before it
        // does not change how the tone is diarized.
        EXPECT_EQ(std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end()), expected);
    }
}

TEST_F(SortformerWholeRecordingTest, AProgressCallbackMayReadTheTimelineAndTheFrameCount) {
    // Held through a shared_ptr so that a detached thread still owns the diarizer and the results
    // if the run never returns.
    struct Shared {
        std::unique_ptr<SortformerDiarizer> diarizer;
        std::vector<std::pair<int64_t, int64_t>> seen;  // timeline frames and frames processed, per call
        bool threw = false;
        testing::Countdown finished{1};
    };
    auto shared = std::make_shared<Shared>();
    shared->diarizer = make();
    // The run gets its own thread so that a deadlock in the callback shows as a timeout instead of
    // hanging the test.
    std::thread run([shared, audio = sortformer::speakerTurns({{0, 2.0}, {2, 2.0}})] {
        try {
            // The callback reads the timeline and the frame count from inside processComplete,
            // which must not block on the diarizer's own lock.
            shared->diarizer->processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
                shared->seen.emplace_back(shared->diarizer->timeline()->numFrames(),
                                          shared->diarizer->numFramesProcessed());
            });
        } catch (...) {
            shared->threw = true;
        }
        shared->finished.countDown();
    });
    if (!shared->finished.waitFor()) {
        // Blocked on the diarizer's lock: leave the thread to the process's end; it holds the state.
        run.detach();
        FAIL() << "processComplete did not return: its progress callback waits for the diarizer's lock";
    }
    run.join();
    EXPECT_FALSE(shared->threw);
    // The run starts from an empty timeline and counts its frames at the end.
    const std::vector<std::pair<int64_t, int64_t>> nothingYet(9, {0, 0});  // 50 frames in cores of 6
    // Nine calls, one per core, each saw {0, 0}: the callback ran without blocking yet saw no
    // partial results.
    EXPECT_EQ(shared->seen, nothingYet);
    // 4 s is 64000 samples, 50 frames of 1280 samples, and the count shows them only once the run
    // has returned.
    EXPECT_EQ(shared->diarizer->numFramesProcessed(), 50);
}

TEST_F(SortformerWholeRecordingTest, DebugModePrintsOneSummaryLine) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    auto diarizer = make(config);
    LogCapture logs(LogCapture::Streams::standardErrorAndOutput);
    // 10 s gives 21 chunks and 125 frames, as in the progress test, and totalProbs is 500, four
    // values per frame.
    diarizer->processComplete(sortformer::speakerTurns({{1, 10.0}}), std::nullopt, std::nullopt, false, {});
    EXPECT_EQ(logs.standardOutputText(), "[DEBUG] Phase 2 complete: diarizerChunks=21, totalProbs=500, totalFrames=125\n");
    // A default config prints nothing to standard output, even for a short clip.
    auto quiet = make();
    LogCapture quietLogs(LogCapture::Streams::standardErrorAndOutput);
    quiet->processComplete(sortformer::speakerTurns({{1, 1.0}}), std::nullopt, std::nullopt, false, {});
    EXPECT_EQ(quietLogs.standardOutputText(), "");
}

TEST_F(SortformerWholeRecordingTest, AudioFilesAreReadAtTheModelRate) {
    auto diarizer = make();
    const std::vector<Turn> turns{{3, 1.5}, {-1, 1.0}, {0, 1.5}};
    const std::vector<float> audio = sortformer::speakerTurns(turns);
    const auto path = home.root() / "turns.wav";
    // Written as 16000 Hz mono float32 so that reading it back at the model rate puts the turns
    // where they were made.
    testing::writeWavFile(path, audio, 16000, 1, testing::WavEncoding::float32);
    diarizer->processComplete(path, std::nullopt, true, {});
    sortformer::expectSegmentsAtTurns(*diarizer->timeline(), turns);
    const auto before = diarizer->timeline()->finalizedPredictions();
    // A missing file throws and leaves the earlier run's finalized predictions untouched.
    EXPECT_ANY_THROW(diarizer->processComplete(home.root() / "missing.wav", std::nullopt, true, {}));
    EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), before);
}

TEST_F(SortformerWholeRecordingTest, EnrollmentNeedsOneChunkOfAudio) {
    struct Case {
        SortformerConfig config;
        const char* seconds;
    };
    // fastV2_1 needs 1.04 s and highContextV2_1 needs 30.40 s, so a 1.0 s clip falls short of both
    // and the log names each minimum.
    const Case cases[] = {{SortformerConfig::fastV2_1(), "1.04"}, {SortformerConfig::highContextV2_1(), "30.40"}};
    for (const Case& c : cases) {
        auto diarizer = make(c.config);
        LogCapture logs;
        EXPECT_FALSE(diarizer->enrollSpeaker(sortformer::speakerTurns({{2, 1.0}}), std::nullopt, "alice", false));
        EXPECT_TRUE(hasSortformerMessage(logs, LogType::error,
                               std::string("Failed to enroll speaker named 'alice': not enough audio was provided. "
                                           "Please provide at least ") +
                                   c.seconds + " seconds of speech."));
    }

    // Nothing of the short clip stays behind: the next stream needs its own 16880 samples.
    LogCapture logs;
    auto diarizer = make();
    diarizer->enrollSpeaker(sortformer::speakerTurns({{2, 1.0}}), std::nullopt, "alice", false);
    const std::vector<float> audio = sortformer::speakerTurns({{1, 2.0}});
    // 16879 samples still give no update; the 16880th completes the first chunk, which starts at
    // frame 0, so the refused clip left no audio or frames behind.
    EXPECT_FALSE(diarizer->process(std::span<const float>(audio).first(16879), std::nullopt));
    const auto update = diarizer->process(std::span<const float>(audio).subspan(16879, 1), std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(diarizer->state().fifoLength, 6);  // no chunk of the clip ran
}

TEST_F(SortformerWholeRecordingTest, EnrollmentNamesTheSlotThatSpoke) {
    auto diarizer = make();
    LogCapture logs;
    const std::vector<float> clip = sortformer::speakerTurns({{2, 1.1}});
    // 1.1 s at 16 kHz is 17600 samples, above the 16880 samples a first chunk needs.
    ASSERT_EQ(clip.size(), 17600u);
    const auto alice = diarizer->enrollSpeaker(clip, std::nullopt, "alice", false);
    ASSERT_TRUE(alice);
    // The slot is the one that spoke in the clip, 2 here, and the returned speaker has no
    // segments.
    EXPECT_EQ(alice->index(), 2);
    EXPECT_EQ(alice->name(), "alice");
    EXPECT_FALSE(alice->hasSegments());
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::info, "Enrolled speaker named 'alice' with 17600 samples (1.1s), spkcache=0, fifo=6"));
    const auto timeline = diarizer->timeline();
    // Enrollment leaves the timeline at zero frames and adds only this speaker to its speakers
    // map, keyed by slot.
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_FALSE(timeline->hasSegments());
    ASSERT_EQ(timeline->speakers().size(), 1u);
    EXPECT_EQ(timeline->speakers().at(2), alice);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->state().fifoLength, 6);  // the clip's speech stays in the FIFO

    // A slot without a name takes none.
    const auto unnamed = diarizer->enrollSpeaker(sortformer::speakerTurns({{0, 1.1}}), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->index(), 0);
    EXPECT_EQ(unnamed->name(), std::nullopt);
    EXPECT_EQ(timeline->speakers().size(), 2u);

    // A named slot keeps its name unless overwriting is asked for.
    EXPECT_FALSE(diarizer->enrollSpeaker(clip, std::nullopt, "bob", false));
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error,
                           "Failed to enroll speaker named 'bob': diarizer matched existing speaker 'alice' at index 2 "
                           "and overwritingAssignedSpeakerName=false"));
    EXPECT_EQ(timeline->speakers().at(2)->name(), "alice");
    // With overwriting true the same speaker object comes back renamed, the notice is logged at
    // error level, and no speaker is added.
    const auto bob = diarizer->enrollSpeaker(clip, std::nullopt, "bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob, alice);
    EXPECT_EQ(bob->name(), "bob");
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error,
                           "Newly-enrolled speaker named 'bob' will overwrite the old one named alice at index 2"));
    EXPECT_EQ(timeline->speakers().size(), 2u);
    EXPECT_FALSE(timeline->hasSegments());
}

TEST_F(SortformerWholeRecordingTest, EnrollmentWithoutSpeechNamesNobody) {
    auto diarizer = make();
    LogCapture logs;
    // A clip of silence only enrolls nobody and adds no speaker.
    EXPECT_FALSE(diarizer->enrollSpeaker(sortformer::speakerTurns({{-1, 2.0}}), std::nullopt, "carol", false));
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error, "Failed to enroll speaker named 'carol' because no speech detected"));
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());

    // An empty clip is turned away before anything else, even without a model.
    SortformerDiarizer bare;
    EXPECT_FALSE(bare.enrollSpeaker({}, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error, "Failed to enroll speaker (no name) because no speech detected"));
    expectErrorCase<SortformerError>(ErrorCase::notInitialized, [&] {
        bare.enrollSpeaker(sortformer::speakerTurns({{1, 1.1}}), std::nullopt, "dave", false);
    });

    // Without stored segments there are no speaker objects to name.
    DiarizerTimelineConfig unstored = DiarizerTimelineConfig::sortformerDefault();
    // With storeSegments off, even a 1.1 s speech clip fails with the no-speech message.
    unstored.storeSegments = false;
    auto unstoring = make(SortformerConfig::defaultConfig(), unstored);
    EXPECT_FALSE(unstoring->enrollSpeaker(sortformer::speakerTurns({{1, 1.1}}), std::nullopt, "erin", false));
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error, "Failed to enroll speaker named 'erin' because no speech detected"));

    // Enrolling mid-stream resets the timeline.
    diarizer->process(sortformer::speakerTurns({{3, 3.0}}), std::nullopt);
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    // Enrolling after 3 s of streamed speech is allowed, but it logs the reset and drops all
    // segments.
    ASSERT_TRUE(diarizer->enrollSpeaker(sortformer::speakerTurns({{1, 1.1}}), std::nullopt, "frank", false));
    EXPECT_TRUE(hasSortformerMessage(logs, LogType::error,
                           "Trying to enroll a speaker while timeline has segments; timeline will be reset"));
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    // The stream's speaker in slot 3 stays, without its segments, beside the enrolled one.
    const auto speakers = diarizer->timeline()->speakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers.at(1)->name(), "frank");
    // Slot 3 keeps its unnamed speaker from the stream.
    EXPECT_EQ(speakers.at(3)->name(), std::nullopt);
}

TEST_F(SortformerWholeRecordingTest, WholeRecordingsKeepEnrolledSpeakersUnlessTold) {
    const std::vector<Turn> turns{{0, 2.0}, {-1, 1.0}, {3, 2.0}};
    const std::vector<float> audio = sortformer::speakerTurns(turns);
    struct Case {
        std::optional<bool> keeping;
        std::optional<std::string> slot0, slot3;
        // keeping is processComplete's choice to keep enrolled speakers; firstFifoLength is the
        // FIFO length passed to the recording's first model call.
        int64_t firstFifoLength;
    };
    // An absent choice keeps both names and the 12 FIFO frames of two 1.1 s clips (6 each); false
    // starts from an empty FIFO with unnamed speakers.
    const Case cases[] = {{std::nullopt, "alice", "bob", 12}, {false, std::nullopt, std::nullopt, 0}};
    for (const Case& c : cases) {
        auto diarizer = make(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault(),
                             {.record = true});
        ASSERT_TRUE(diarizer->enrollSpeaker(sortformer::speakerTurns({{0, 1.1}}), std::nullopt, "alice", false));
        ASSERT_TRUE(diarizer->enrollSpeaker(sortformer::speakerTurns({{3, 1.1}}), std::nullopt, "bob", false));
        // Enrollment's own calls are dropped so that index 0 is the recording's first call.
        testing::SyntheticBackend::install().clearRecordedCalls();
        const auto timeline = diarizer->processComplete(audio, std::nullopt, c.keeping, true, {});
        ASSERT_FALSE(recordedFifoLengths().empty());
        EXPECT_EQ(recordedFifoLengths()[0], c.firstFifoLength);
        const auto speakers = timeline->speakers();
        ASSERT_EQ(speakers.size(), 2u);
        EXPECT_EQ(speakers.at(0)->name(), c.slot0);
        EXPECT_EQ(speakers.at(3)->name(), c.slot3);
        sortformer::expectSegmentsAtTurns(*timeline, turns);
    }
    // Once something was streamed, an absent choice starts afresh.
    auto diarizer = make();
    ASSERT_TRUE(diarizer->enrollSpeaker(sortformer::speakerTurns({{0, 1.1}}), std::nullopt, "alice", false));
    // Once audio has been added, an absent choice discards the enrollment, so slot 0 loses alice.
    diarizer->addAudio(sortformer::speakerTurns({{1, 0.5}}));
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), std::nullopt);
}

}  // namespace
}  // namespace tessaro
