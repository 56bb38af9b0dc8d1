/*
 * Exercises LSEENDDiarizer against small test models loaded into a temporary home, using synthetic
 * tone recordings. Each test builds audio with toneSequence, runs it through process or
 * processComplete, and reads back the finalized segments (slot, start frame, end frame) from the
 * timeline. Most cases check that streaming in arbitrary pieces and then calling finalizeSession
 * gives exactly the same segments and frame count as one finalizing processComplete call. Other
 * tests cover refusal without a model, how the model overrides the timeline config, the
 * convolution delay on the first chunk, cleanup, and enrollment, including that an unusable or
 * failing enrollment leaves the stream's state as it was.
 */
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/LSEENDModels.h"

namespace tessaro {
namespace {

using testing::lseend::highToneHz;
using testing::lseend::lowToneHz;
using testing::lseend::toneSequence;

// Slot, start frame, end frame of every finalized segment, in slot then time order.
std::vector<std::tuple<int64_t, int64_t, int64_t>> finalizedSegments(const DiarizerTimeline& timeline) {
    // Tuples compare element by element, so whole vectors of segments can be compared with
    // EXPECT_EQ and printed on mismatch.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> segments;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const DiarizerSegment& s : speaker->finalizedSegments()) segments.emplace_back(slot, s.startFrame, s.endFrame);
    }
    return segments;
}

// 1.8 s in all: the low tone runs from 0.3 to 0.8 s and the high tone from 1.0 to 1.5 s, which
// later tests expect on slots 0 and 1.
std::vector<float> twoSpeakers() {
    return toneSequence({{0, 0.3}, {lowToneHz, 0.5}, {0, 0.2}, {highToneHz, 0.5}, {0, 0.3}});
}

// Trailing silence, so the voice's run ends inside the frames the drain pushes through.
std::vector<float> enrollmentClip(double frequencyHz) {
    // 0.6 s in all, with the tone from 0.2 to 0.5 s.
    return toneSequence({{0, 0.2}, {frequencyHz, 0.3}, {0, 0.1}});
}

// Each model() call loads a new model into its own numbered directory under the temporary home, so
// several models in one test never share files.
class LSEENDDiarizerTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> model(const testing::lseend::LSEENDModelOptions& options = {}) {
        // The pre-increment names the directories 1, 2, 3, … in call order.
        return testing::lseend::loadLSEENDModel(home_.root() / std::to_string(++models_), options);
    }

    testing::TemporaryHome home_;
    int models_ = 0;
};

// A default-constructed diarizer still has a timeline, with one slot of 0.1 s frames, so
// timeline() can be read before any model is attached.
TEST_F(LSEENDDiarizerTest, WithoutAModelEveryOperationIsRefused) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    const std::vector<float> audio(100, 0.1f);
    // True only when the body throws an LSEENDError of kind notInitialized; returning normally or
    // throwing another kind gives false, and any other exception type escapes and fails the test.
    const auto refused = [](auto body) {
        try {
            body();
        } catch (const LSEENDError& error) {
            return error.kind() == LSEENDError::Case::notInitialized;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { diarizer.process(); }));
    EXPECT_TRUE(refused([&] { diarizer.addAudio(audio, std::nullopt); }));
    EXPECT_TRUE(refused([&] { diarizer.finalizeSession(); }));
    EXPECT_TRUE(refused([&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); }));
    EXPECT_TRUE(refused([&] { diarizer.enrollSpeaker(audio, std::nullopt, "A", false); }));
    // Empty audio is a no-op even without a model, so it is not refused.
    EXPECT_NO_THROW(diarizer.addAudio({}, std::nullopt));
}

TEST_F(LSEENDDiarizerTest, AttachingTakesSlotsAndFramesFromTheModel) {
    // Seven slots of 0.5 s are requested, but the model's 2 slots and 0.01 s frames replace them;
    // only the onset threshold survives.
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(7, 0.5f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer diarizer(model(), config);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    // The expected rate is built from the float 0.01f rather than the double 0.01, so it matches
    // the model's float frame duration converted to double.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.01f));
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 2);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.01f);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
}

TEST_F(LSEENDDiarizerTest, ATimelineWithoutTheModelsSlotsIsRefused) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    const auto original = diarizer.timeline();
    const struct {
        const char* name;
        std::shared_ptr<DiarizerTimeline> timeline;
        const char* message;
    } refused[] = {
        {"null", nullptr, "The diarizer's timeline cannot be null"},
        {"3 slots", std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(3, 0.01f)),
         "A timeline of 3 speaker slots cannot take the model's 2"},
    };
    // A refused timeline must throw initializationFailed with the exact message and leave the
    // original timeline attached.
    for (const auto& c : refused) {
        try {
            diarizer.setTimeline(c.timeline);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed) << c.name;
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(diarizer.timeline(), original) << c.name;
    }

    // One of the model's slot count takes the predictions from then on.
    const auto replacement = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(2, 0.01f));
    diarizer.setTimeline(replacement);
    diarizer.processComplete(twoSpeakers(), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer.timeline(), replacement);
    EXPECT_EQ(finalizedSegments(*replacement).size(), 2u);
    // The old timeline gets no frames, so predictions go only to the timeline attached at the
    // time.
    EXPECT_EQ(original->numFrames(), 0);
}

TEST_F(LSEENDDiarizerTest, TheFirstChunkLosesTheConvolutionDelay) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    const std::vector<float> audio(664 + 320, 0.0f);  // two audio chunks give the first feature window
    ASSERT_TRUE(diarizer.process(std::span<const float>(audio).first(664), std::nullopt));
    // Of the first chunk's 4 frames, the first falls within the convolution delay and never
    // reaches the timeline.
    EXPECT_EQ(diarizer.numFramesProcessed(), 3);  // chunk size 4 − delay 1
    ASSERT_TRUE(diarizer.process(std::span<const float>(audio).subspan(664), std::nullopt));
    // The second chunk adds all 4 of its frames: 3 + 4 = 7.
    EXPECT_EQ(diarizer.numFramesProcessed(), 7);
    // Frames fed to the model count all 8, including the delayed one the timeline never saw.
    EXPECT_EQ(diarizer.framesFedToModel(), 8);

    // reset zeroes the counters and restores the delay, so the first chunk again yields 3 frames.
    diarizer.reset();
    EXPECT_EQ(diarizer.framesFedToModel(), 0);
    ASSERT_TRUE(diarizer.process(std::span<const float>(audio).first(664), std::nullopt));
    EXPECT_EQ(diarizer.numFramesProcessed(), 3);
}

TEST_F(LSEENDDiarizerTest, StreamingInPiecesMatchesTheWholeRecording) {
    const std::shared_ptr<LSEENDModel> shared = model();
    const std::vector<float> audio = twoSpeakers();

    LSEENDDiarizer whole(shared, std::nullopt);
    int64_t lastChunks = 0;
    const auto timeline = whole.processComplete(audio, std::nullopt, std::nullopt, true,
                                                [&](int64_t, int64_t, int64_t chunks) { lastChunks = chunks; });
    EXPECT_GT(lastChunks, 0);
    const auto expected = finalizedSegments(*timeline);

    LSEENDDiarizer streaming(shared, std::nullopt);
    // The piece sizes cycle and include a single sample, so piece edges fall both inside chunks
    // and across them.
    const size_t pieceSizes[] = {1, 37, 500, 123, 80, 999};
    size_t offset = 0;
    for (size_t i = 0; offset < audio.size(); ++i) {
        // The last piece is clipped to whatever audio remains.
        const size_t size = std::min(pieceSizes[i % std::size(pieceSizes)], audio.size() - offset);
        streaming.process(std::span<const float>(audio).subspan(offset, size), std::nullopt);
        offset += size;
    }
    streaming.finalizeSession();
    EXPECT_EQ(finalizedSegments(*streaming.timeline()), expected);
    // Streaming then finalizing reaches the same number of frames as the whole run.
    EXPECT_EQ(streaming.numFramesProcessed(), timeline->numFinalizedFrames());

    // Low tone 0.3–0.8 s on slot 0, high tone 1.0–1.5 s on slot 1, at 10 ms per frame.
    ASSERT_EQ(expected.size(), 2u);
    // Allows 3 frames, 30 ms at 10 ms per frame, around each tone edge.
    const auto near = [](int64_t frame, int64_t expectedFrame) { return std::abs(frame - expectedFrame) <= 3; };
    EXPECT_EQ(std::get<0>(expected[0]), 0);
    EXPECT_TRUE(near(std::get<1>(expected[0]), 30) && near(std::get<2>(expected[0]), 80));
    EXPECT_EQ(std::get<0>(expected[1]), 1);
    EXPECT_TRUE(near(std::get<1>(expected[1]), 100) && near(std::get<2>(expected[1]), 150));
}

// 16 kHz, 10 output frames of 10 feature frames per chunk, 7 frames of context: the feature
// queue's right context is 7 − 10 + 1 = −2 rows and a window is still 105 rows. With less context
// the windows (91 rows without any) end before the next one starts.
LSEENDMetadata realGeometry(int64_t hopLength, int64_t contextSize = 7) {
    LSEENDMetadata m = testing::lseend::tinyMetadata();
    m.sampleRate = 16000;
    m.chunkSize = 10;
    m.subsampling = 10;
    m.contextSize = contextSize;
    m.winLength = 400;
    m.hopLength = hopLength;
    m.frameDurationSeconds = static_cast<float>(hopLength * 10) / 16000.0f;
    m.nMels = 23;
    m.nUnits = 256;
    m.nHeads = 4;
    m.convDelay = 2;
    return m;
}

TEST_F(LSEENDDiarizerTest, BundlesOfRealGeometryStreamAndFinalize) {
    const struct {
        const char* name;
        LSEENDMetadata metadata;
        // Slack in frames on each segment edge; the context-0 case widens it to 2.5.
        double framesOfSlack = 1.5;
    } cases[] = {
        {"hop 160", realGeometry(160)},
        {"hop 320, past half the FFT", realGeometry(320)},
        // The synthetic model's frames before the convolution delay read the window's first row:
        // without context that is the chunk's first frame, where the tone at 2 s begins.
        {"context 0", realGeometry(160, 0), 2.5},
        {"context 4", realGeometry(160, 4)},
    };
    // 3.6 s at 16 kHz (57600 samples): the low tone runs from 0.5 to 1.5 s and the high tone from
    // 2.0 to 3.0 s.
    const std::vector<float> audio =
        toneSequence({{0, 0.5}, {lowToneHz, 1.0}, {0, 0.5}, {highToneHz, 1.0}, {0, 0.6}}, 16000.0);
    for (const auto& c : cases) {
        testing::lseend::LSEENDModelOptions options;
        options.metadata = c.metadata;
        const std::shared_ptr<LSEENDModel> loaded = model(options);
        // The metadata must come back unchanged from loading, so the case really runs the geometry
        // it names.
        EXPECT_EQ(loaded->metadata(), c.metadata) << c.name;

        LSEENDDiarizer streaming(loaded, std::nullopt);
        size_t offset = 0;
        // The pieces add up to more than the audio, so the last one is clipped to the rest; the
        // assertion below checks that every sample went in.
        for (const size_t size : {7000u, 1u, 20000u, 333u, 100000u}) {
            const size_t count = std::min(size, audio.size() - offset);
            streaming.process(std::span<const float>(audio).subspan(offset, count), std::nullopt);
            offset += count;
        }
        ASSERT_EQ(offset, audio.size());
        streaming.finalizeSession();

        // Every frame of the audio is finalized, and the tones land on their frames.
        const double framesPerSecond = 1.0 / static_cast<double>(c.metadata.frameDurationSeconds);
        // Covering 3.6 s means at least 36 frames at hop 160 and at least 18 at hop 320.
        EXPECT_GE(streaming.numFramesProcessed(), std::lround(3.6 * framesPerSecond)) << c.name;
        const auto segments = finalizedSegments(*streaming.timeline());
        ASSERT_EQ(segments.size(), 2u) << c.name;
        // Within the frame that holds the edge, or the next one, which the last window still reaches.
        const auto near = [&](int64_t frame, double seconds) {
            // For example, at hop 160 an edge at 0.5 s is frame 5, so with the default slack
            // frames 4, 5 and 6 pass.
            return std::abs(static_cast<double>(frame) - seconds * framesPerSecond) <= c.framesOfSlack;
        };
        EXPECT_EQ(std::get<0>(segments[0]), 0) << c.name;
        EXPECT_TRUE(near(std::get<1>(segments[0]), 0.5) && near(std::get<2>(segments[0]), 1.5)) << c.name;
        EXPECT_EQ(std::get<0>(segments[1]), 1) << c.name;
        EXPECT_TRUE(near(std::get<1>(segments[1]), 2.0) && near(std::get<2>(segments[1]), 3.0)) << c.name;

        LSEENDDiarizer whole(loaded, std::nullopt);
        whole.processComplete(audio, std::nullopt, std::nullopt, true, {});
        // The whole-run path must give the same segments and frame count as streaming for every
        // geometry.
        EXPECT_EQ(finalizedSegments(*whole.timeline()), segments) << c.name;
        EXPECT_EQ(whole.numFramesProcessed(), streaming.numFramesProcessed()) << c.name;
    }
}

TEST_F(LSEENDDiarizerTest, TheEndOfAStreamReleasesEveryFrameTheAudioSpans) {
    // With a context of at least the subsampling a feature window reaches past its chunk, so the
    // last windows need silence beyond the chunk the end of the audio lies in.
    const auto shortChunks = [] {
        // Chunks of 4 output frames are 40 feature frames, well short of the 50-frame context.
        LSEENDMetadata m = realGeometry(160, 50);
        m.chunkSize = 4;  // the window reaches two chunks past its own
        return m;
    }();
    const struct {
        const char* name;
        LSEENDMetadata metadata;
    } cases[] = {
        {"context 10", realGeometry(160, 10)},
        {"context 20", realGeometry(160, 20)},
        {"context 50, chunks of four frames", shortChunks},
    };
    for (const auto& c : cases) {
        testing::lseend::LSEENDModelOptions options;
        options.metadata = c.metadata;
        const std::shared_ptr<LSEENDModel> loaded = model(options);
        // Lengths across a whole chunk (a second), each ending inside a tone.
        for (int64_t hundredths = 81; hundredths <= 198; hundredths += 9) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(hundredths) + " hundredths of a second");
            const std::vector<float> audio =
                toneSequence({{0, 0.5}, {lowToneHz, static_cast<double>(hundredths) / 100 - 0.5}}, 16000.0);

            LSEENDDiarizer streaming(loaded, std::nullopt);
            size_t offset = 0;
            // Even the shortest audio (12960 samples) is longer than these three pieces (10778),
            // so the call below always passes a non-empty rest.
            for (const size_t size : {3000u, 1u, 7777u}) {
                const size_t count = std::min(size, audio.size() - offset);
                streaming.process(std::span<const float>(audio).subspan(offset, count), std::nullopt);
                offset += count;
            }
            streaming.process(std::span<const float>(audio).subspan(offset), std::nullopt);
            streaming.finalizeSession();

            // Frames of 0.1 s: every one the audio touches is finalized, and the tone lasts to the end.
            const int64_t spanned = (hundredths + 9) / 10;
            EXPECT_GE(streaming.numFramesProcessed(), spanned);
            // Exactly: the audio and the end-of-stream silence, less the audio queue's context, fill
            // whole chunks, each released as a window whose frames all reach the timeline but the
            // first convDelay.
            const LSEENDMetadata& m = c.metadata;
            // With realGeometry's chunk of 10 this is 160 × 10 × 10 = 16000 samples, one second;
            // the four-frame chunks give 6400.
            const int64_t chunkSamples = m.hopLength * m.subsampling * m.chunkSize;
            const int64_t filled = static_cast<int64_t>(audio.size()) + m.flushSampleCount() - m.nFFT() / 2 + m.hopLength;
            EXPECT_EQ(streaming.numFramesProcessed(),
                      (filled + chunkSamples - 1) / chunkSamples * m.chunkSize - m.convDelay);
            const auto segments = finalizedSegments(*streaming.timeline());
            ASSERT_EQ(segments.size(), 1u);
            EXPECT_EQ(std::get<0>(segments[0]), 0);
            // The tone starts at 0.5 s, frame 5, and ends at the end of the audio, frame
            // hundredths / 10, each within 1.5 frames.
            EXPECT_LE(std::abs(static_cast<double>(std::get<1>(segments[0])) - 5.0), 1.5);
            EXPECT_LE(std::abs(static_cast<double>(std::get<2>(segments[0])) - static_cast<double>(hundredths) / 10),
                      1.5);

            LSEENDDiarizer whole(loaded, std::nullopt);
            whole.processComplete(audio, std::nullopt, std::nullopt, true, {});
            EXPECT_EQ(finalizedSegments(*whole.timeline()), segments);
            EXPECT_EQ(whole.numFramesProcessed(), streaming.numFramesProcessed());
        }
    }
}

TEST_F(LSEENDDiarizerTest, FinalizingAddsWhatARunLeftQueuedOnce) {
    const std::shared_ptr<LSEENDModel> shared = model();
    const std::vector<float> audio = twoSpeakers();
    LSEENDDiarizer finalizing(shared, std::nullopt);
    finalizing.processComplete(audio, std::nullopt, std::nullopt, true, {});

    LSEENDDiarizer open(shared, std::nullopt);
    // Without finalizing, the frames still waiting in the queues are not yet on the timeline.
    open.processComplete(audio, std::nullopt, std::nullopt, false, {});
    EXPECT_LT(open.numFramesProcessed(), finalizing.numFramesProcessed());
    // The first finalizeSession reports that it added frames, and catches up exactly with the
    // finalizing run.
    EXPECT_TRUE(open.finalizeSession());
    EXPECT_EQ(open.numFramesProcessed(), finalizing.numFramesProcessed());
    EXPECT_EQ(finalizedSegments(*open.timeline()), finalizedSegments(*finalizing.timeline()));

    // A second call returns false and changes nothing, and the same holds for a run already
    // finalized by processComplete.
    EXPECT_FALSE(open.finalizeSession());
    EXPECT_EQ(open.numFramesProcessed(), finalizing.numFramesProcessed());
    EXPECT_FALSE(finalizing.finalizeSession());
}

TEST_F(LSEENDDiarizerTest, CleanupKeepsTheTimelineReadable) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    diarizer.processComplete(twoSpeakers(), std::nullopt, std::nullopt, true, {});
    const auto segments = finalizedSegments(*diarizer.timeline());
    // cleanup drops the model, so the diarizer reports itself unavailable and later processing is
    // refused, but the timeline and its segments stay readable.
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers().has_value());
    EXPECT_FALSE(diarizer.targetSampleRate().has_value());
    EXPECT_EQ(finalizedSegments(*diarizer.timeline()), segments);
    EXPECT_FALSE(segments.empty());
    EXPECT_THROW(diarizer.process(), LSEENDError);
}

TEST_F(LSEENDDiarizerTest, EnrollmentBindsTheNameAndResetsTheTimeline) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    const auto alice = diarizer.enrollSpeaker(enrollmentClip(lowToneHz), std::nullopt, "Alice", false);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_EQ(alice->index(), 0);
    // The clip's frames are not kept on the timeline: it holds neither segments nor finalized
    // frames afterwards.
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0);
    // The returned speaker is the same object the timeline holds in slot 0.
    EXPECT_EQ(diarizer.timeline()->speakers().at(0), alice);

    // Without a flag a named speaker is neither renamed nor unnamed.
    EXPECT_EQ(diarizer.enrollSpeaker(enrollmentClip(lowToneHz), std::nullopt, std::nullopt, false), nullptr);
    EXPECT_EQ(diarizer.enrollSpeaker(enrollmentClip(lowToneHz), std::nullopt, "Bob", false), nullptr);
    EXPECT_EQ(alice->name(), "Alice");

    // A second voice goes to the free slot.
    const auto carol = diarizer.enrollSpeaker(enrollmentClip(highToneHz), std::nullopt, "Carol", false);
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(carol->index(), 1);

    // With the flag set, the existing speaker is returned and renamed in place.
    EXPECT_EQ(diarizer.enrollSpeaker(enrollmentClip(lowToneHz), std::nullopt, "Dave", true), alice);
    EXPECT_EQ(alice->name(), "Dave");
}

TEST_F(LSEENDDiarizerTest, UnusableOrFailingEnrollmentsLeaveTheStreamAsItWas) {
    const std::vector<float> stream = twoSpeakers();
    // Splits the recording at its midpoint sample.
    const auto head = std::span<const float>(stream).first(stream.size() / 2);
    const auto tail = std::span<const float>(stream).subspan(stream.size() / 2);
    const std::shared_ptr<LSEENDModel> plain = model();

    // The undisturbed stream, and how many model steps it takes before and at the end.
    LSEENDDiarizer reference(plain, std::nullopt);
    reference.process(head, std::nullopt);
    // Dividing by the tiny model's chunk size of 4 turns frames fed to the model into model steps.
    const int64_t stepsBefore = reference.framesFedToModel() / 4;
    const int64_t framesBefore = reference.numFramesProcessed();
    reference.process(tail, std::nullopt);
    reference.finalizeSession();
    const auto expected = finalizedSegments(*reference.timeline());
    ASSERT_FALSE(expected.empty());

    // Enrollment drains what is queued (at most a few steps), then fails in its own clip's steps.
    testing::lseend::LSEENDModelOptions failing;
    LSEENDDiarizer probe(plain, std::nullopt);
    probe.process(head, std::nullopt);
    probe.finalizeSession();
    // One step past what the head plus its finalizing drain take, so the failing model can run the
    // drain and then fails on the clip's steps.
    failing.failFromStep = probe.framesFedToModel() / 4 + 1;

    // The failing model cannot run the whole tail, so that case ends with the drain alone.
    const auto probeSegments = finalizedSegments(*probe.timeline());
    const struct {
        const char* name;
        std::shared_ptr<LSEENDModel> model;
        std::vector<float> clip;
        bool throws;
    } cases[] = {
        {"silent clip", plain, toneSequence({{0, 0.4}}), false},
        {"failing model", model(failing), enrollmentClip(lowToneHz), true},
    };
    for (const auto& c : cases) {
        LSEENDDiarizer diarizer(c.model, std::nullopt);
        diarizer.process(head, std::nullopt);
        // Confirms the head runs the same number of steps on both models, so the failure has not
        // been triggered yet.
        ASSERT_EQ(diarizer.framesFedToModel() / 4, stepsBefore) << c.name;
        const auto speakersBefore = diarizer.timeline()->speakers();
        const auto predictionsBefore = diarizer.timeline()->finalizedPredictions();
        if (c.throws) {
            EXPECT_ANY_THROW(diarizer.enrollSpeaker(c.clip, std::nullopt, "Eve", false)) << c.name;
        } else {
            EXPECT_EQ(diarizer.enrollSpeaker(c.clip, std::nullopt, "Eve", false), nullptr) << c.name;
        }
        // Step count, frame count, predictions and speakers must all be as before the enrollment,
        // whether it returned null or threw.
        EXPECT_EQ(diarizer.framesFedToModel() / 4, stepsBefore) << c.name;
        EXPECT_EQ(diarizer.numFramesProcessed(), framesBefore) << c.name;
        EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), predictionsBefore) << c.name;
        EXPECT_EQ(diarizer.timeline()->speakers(), speakersBefore) << c.name;

        // The failing case skips the tail, since its model would fail there, so finalizing it
        // should only add the drain to the head.
        if (!c.throws) diarizer.process(tail, std::nullopt);
        diarizer.finalizeSession();
        EXPECT_EQ(finalizedSegments(*diarizer.timeline()), c.throws ? probeSegments : expected) << c.name;
    }
}

TEST_F(LSEENDDiarizerTest, AWholeRunKeepsEnrolledSpeakersOnlyBeforeAnySegments) {
    LSEENDDiarizer diarizer(model(), std::nullopt);
    const auto alice = diarizer.enrollSpeaker(enrollmentClip(lowToneHz), std::nullopt, "Alice", false);
    ASSERT_NE(alice, nullptr);
    // Enrolled before any segments exist, the speaker keeps slot 0 and its name through a whole
    // run and gains segments there.
    diarizer.processComplete(twoSpeakers(), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer.timeline()->speakers().at(0), alice);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_TRUE(alice->hasSegments());

    // Now the timeline has segments: a second run starts from no speakers at all.
    diarizer.processComplete(twoSpeakers(), std::nullopt, std::nullopt, true, {});
    const auto speakers = diarizer.timeline()->speakers();
    ASSERT_TRUE(speakers.contains(0));
    EXPECT_NE(speakers.at(0), alice);
    EXPECT_FALSE(speakers.at(0)->name().has_value());
}

}  // namespace
}  // namespace tessaro
