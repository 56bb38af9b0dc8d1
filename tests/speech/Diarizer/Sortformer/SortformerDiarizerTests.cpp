/*
 * Drives SortformerDiarizer end to end against synthetic Sortformer bundles whose outputs follow
 * the tones of speakerTurns, where each turn plays the tone of one speaker slot for a number of
 * seconds and slot −1 is silence. Mel frames use a hop of 160 samples and a window of 400, and
 * each output frame covers 8 mel frames, which is 1280 samples or 0.08 s at 16 kHz. The tests
 * follow a session through initialize or make, process in pieces or processComplete at once,
 * finalizeSession, reset and cleanup. They check when chunks fire, that split and whole input give
 * the same results, and which errors each misuse raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/SortformerModel.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using testing::expectErrorCase;
using testing::TemporaryHome;
using testing::sortformer::Turn;
namespace sortformer = testing::sortformer;
using ErrorCase = SortformerError::Case;

// Recorded "chunk" inputs of the default bundle, oldest first.
std::vector<std::vector<float>> recordedChunks() {
    // Each recorded model input is cut to chunk_lengths frames of 128 values, so only the valid
    // frames of a chunk are compared.
    std::vector<std::vector<float>> chunks;
    for (const auto& call : testing::SyntheticBackend::install().recordedCalls("Sortformer_v2.1")) {
        const auto chunk = call.inputs.multiArray("chunk");
        const auto length = static_cast<size_t>(call.inputs.multiArray("chunk_lengths")->value(0));
        chunks.emplace_back(chunk->data<float>(), chunk->data<float>() + length * 128);
    }
    return chunks;
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    // The recorded calls are cleared before and after each test, so recordedChunks sees only calls
    // made by the current test.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }
    void TearDown() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Every diarizer uses the Sortformer default timeline. The options are passed through to the
    // synthetic model.
    std::unique_ptr<SortformerDiarizer> make(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                                             const sortformer::ModelOptions& options = {}) {
        return sortformer::makeSortformerDiarizer(home.root() / "models", config,
                                                  DiarizerTimelineConfig::sortformerDefault(), options);
    }

    TemporaryHome home;
};

TEST_F(SortformerDiarizerTest, NewDiarizerKnowsItsModelButHasNone) {
    SortformerDiarizer diarizer;
    // The defaults give 16 kHz input, four speaker slots and 12.5 frames per second, which is 1 /
    // 0.08 s.
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
    // addAudio succeeds without a model, but every call that needs inference throws
    // notInitialized.
    diarizer.addAudio(sortformer::speakerTurns({{1, 2.0}}));  // buffered without a model
    expectErrorCase<SortformerError>(ErrorCase::notInitialized, [&] { diarizer.process(); });
    expectErrorCase<SortformerError>(ErrorCase::notInitialized, [&] { diarizer.finalizeSession(); });
    expectErrorCase<SortformerError>(ErrorCase::notInitialized,
                                     [&] { diarizer.processComplete(std::vector<float>(100), {}, {}, true, {}); });

    // The timeline takes the model's four slots whatever it is given.
    DiarizerTimelineConfig oneSlot = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    oneSlot.minFramesOn = 3;
    const SortformerDiarizer fromOneSlot(SortformerConfig::defaultConfig(), oneSlot);
    // The slot count is forced to 4, while the other timeline settings, such as minFramesOn, are
    // kept.
    EXPECT_EQ(fromOneSlot.timeline()->config().numSpeakers, 4);
    EXPECT_EQ(fromOneSlot.timeline()->config().minFramesOn, 3);

    SortformerConfig unusable = SortformerConfig::defaultConfig();
    // A score threshold of 2.0 is refused by the constructor with configurationError.
    unusable.predScoreThreshold = 2.0f;
    expectErrorCase<SortformerError>(ErrorCase::configurationError, [&] { SortformerDiarizer refused(unusable); });
}

TEST_F(SortformerDiarizerTest, InitializingFromAModelOnDiskAttachesIt) {
    SortformerDiarizer diarizer;
    // A failed initialize leaves the diarizer unavailable.
    EXPECT_ANY_THROW(diarizer.initialize(home.root() / "missing.mlmodelc"));
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.initialize(sortformer::writeSortformerBundle(home.root() / "local", SortformerConfig::defaultConfig()));
    EXPECT_TRUE(diarizer.isAvailable());
    const auto update = diarizer.process(sortformer::speakerTurns({{1, 1.5}}), std::nullopt);
    ASSERT_TRUE(update);
    // 1.5 s is 24000 samples, enough for the first chunk, whose 48 core mel frames give 6
    // finalized frames.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
}

TEST_F(SortformerDiarizerTest, ChunksWaitForTheWindowsOfTheirLastFrames) {
    testing::SyntheticBackend::install().clearRecordedCalls();
    auto diarizer = make(SortformerConfig::defaultConfig(), {.record = true});
    const std::vector<float> audio = sortformer::speakerTurns({{1, 2.0}});
    const std::span<const float> samples(audio);
    // 399 samples make no mel frame; the first chunk's last frame (103) needs 103 × 160 + 400.
    EXPECT_FALSE(diarizer->process(samples.first(399), std::nullopt));
    EXPECT_FALSE(diarizer->process(samples.subspan(399, 16879 - 399), std::nullopt));
    const auto first = diarizer->process(samples.subspan(16879, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    // The 56 right-context mel frames give 56 / 8 = 7 tentative frames.
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    // The next core's last frame is 48 + 48 + 56 − 1 = 151.
    EXPECT_FALSE(diarizer->process(samples.subspan(16880, 24559 - 16880), std::nullopt));
    const auto second = diarizer->process(samples.subspan(24559, 1), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);

    // The same audio in one piece gives the same chunks, frame for frame.
    const auto split = recordedChunks();
    testing::SyntheticBackend::install().clearRecordedCalls();
    auto whole = make(SortformerConfig::defaultConfig(), {.record = true});
    // Processes the same first 24560 samples in a single call; the recorded chunks must match the
    // split run.
    whole->process(samples.first(24560), std::nullopt);
    const auto chunks = recordedChunks();
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(chunks, split);
    EXPECT_EQ(split[0].size(), 104u * 128);
    EXPECT_EQ(split[1].size(), 112u * 128);
}

TEST_F(SortformerDiarizerTest, AudioAtAnotherRateIsResampledFirst) {
    auto at16k = make();
    auto at48k = make();
    const double hz = sortformer::slotToneHz(1);
    std::vector<float> tone48k(3 * 48000);
    for (size_t i = 0; i < tone48k.size(); ++i) tone48k[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / 48000.0));
    at48k->process(tone48k, 48000.0);
    at48k->finalizeSession();
    at16k->process(sortformer::speakerTurns({{1, 3.0}}), 16000.0);
    at16k->finalizeSession();
    // 3 s at 16 kHz is 48000 samples, and 48000 / 1280 = 37.5 rounds up to 38. The 48 kHz input
    // must be converted to the same frame count.
    EXPECT_EQ(at48k->numFramesProcessed(), 38);  // ⌈48000 / 1280⌉
    EXPECT_EQ(at48k->numFramesProcessed(), at16k->numFramesProcessed());
    sortformer::expectSegmentsAtTurns(*at48k->timeline(), {{1, 3.0}});
}

TEST_F(SortformerDiarizerTest, FinalizingDrainsTheStreamOnce) {
    auto diarizer = make();
    // 1.6 s is 25600 samples, and 25600 / 1280 = 20 frames.
    const std::vector<float> audio = sortformer::speakerTurns({{-1, 0.6}, {3, 1.0}});  // 25600 samples, 20 frames
    const auto update = diarizer->process(audio, std::nullopt);
    ASSERT_TRUE(update);
    // Two chunks finalize 2 × 6 = 12 frames, and the last one's right context leaves 7 tentative.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);

    const auto last = diarizer->finalizeSession();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->chunkResult.finalizedFrameCount, 8);  // frames 12 to 19: none after the audio
    EXPECT_EQ(diarizer->numFramesProcessed(), 20);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 20);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    sortformer::expectSegmentsAtTurns(*diarizer->timeline(), {{-1, 0.6}, {3, 1.0}});
    // A second finalizeSession returns nothing and changes no frame.
    EXPECT_FALSE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 20);
    // The stream ended; a new one starts with reset().
    expectErrorCase<SortformerError>(ErrorCase::invalidState, [&] { diarizer->addAudio(audio); });
    diarizer->reset();
    EXPECT_NO_THROW(diarizer->addAudio(audio));

    auto silent = make();
    // A session with no audio finalizes to nothing and an empty timeline.
    EXPECT_FALSE(silent->finalizeSession());
    EXPECT_EQ(silent->timeline()->numFrames(), 0);
}

TEST_F(SortformerDiarizerTest, ResetRestartsTheStreamAndCleanupDetachesTheModel) {
    auto diarizer = make(SortformerConfig::defaultConfig(), {.record = true});
    const std::vector<float> audio = sortformer::speakerTurns({{0, 3.0}});
    diarizer->process(audio, std::nullopt);
    EXPECT_GT(diarizer->state().fifoLength, 0);
    testing::SyntheticBackend::install().clearRecordedCalls();
    // reset() keeps the model but clears the counters, the FIFO and the timeline.
    diarizer->reset();
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    const auto update = diarizer->process(audio, std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    ASSERT_FALSE(recordedChunks().empty());
    // The restarted stream's first chunk again has no left context: 48 + 56 = 104 frames.
    EXPECT_EQ(recordedChunks()[0].size(), 104u * 128);  // no left context again

    // cleanup() detaches the model, so a later process throws notInitialized.
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->state().meanSilenceEmbedding.empty());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    expectErrorCase<SortformerError>(ErrorCase::notInitialized, [&] { diarizer->process(audio, std::nullopt); });
}

TEST_F(SortformerDiarizerTest, ModelOutputsShorterThanTheirContractFailTheStep) {
    // The synthetic model returns a shorter embedding output. The step throws inferenceFailed and
    // adds no frame to the timeline.
    auto diarizer = make(SortformerConfig::defaultConfig(), {.embeddingValuesShort = 512});
    const std::vector<float> audio = sortformer::speakerTurns({{0, 2.0}});
    expectErrorCase<SortformerError>(ErrorCase::inferenceFailed, [&] { diarizer->process(audio, std::nullopt); });
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
}

// Sixty seconds of tones in the four slots, 2.96 s each with 0.56 s of silence between them (one
// change of slot without a pause), the last tone running to the very end. Every edge but the
// last lies half a frame from the frame grid.
std::vector<Turn> sixtySecondsOfTurns() {
    // 1 s of silence, then 16 tones of 2.96 s cycling through slots 0 to 3, each followed by 0.56
    // s of silence except tone 5. That sums to 1 + 16 × 2.96 + 15 × 0.56 = 56.76 s, so the last
    // slot-0 tone runs for the remaining 3.24 s.
    std::vector<Turn> turns{{-1, 1.0}};
    for (int i = 0; i < 16; ++i) {
        turns.push_back({i % 4, 2.96});
        if (i != 5) turns.push_back({-1, 0.56});
    }
    double total = 0;
    for (const Turn& turn : turns) total += turn.seconds;
    turns.push_back({0, 60.0 - total});
    return turns;
}

TEST_F(SortformerDiarizerTest, StreamedPiecesFollowTheTonesToTheEndAndMatchTheWholeRecording) {
    const std::vector<Turn> turns = sixtySecondsOfTurns();
    const std::vector<float> audio = sortformer::speakerTurns(turns);
    // 60 s at 16 kHz is 960000 samples.
    ASSERT_EQ(audio.size(), 960000u);
    auto streamed = make();
    // The piece sizes repeat in this order. They include 1 and 399 samples, fewer than one mel
    // window, and the final piece is cut to what remains.
    const size_t pieces[] = {1, 399, 160, 4000, 12345, 777, 30000, 2048, 16880};
    size_t offset = 0;
    for (size_t i = 0; offset < audio.size(); ++i) {
        const size_t count = std::min(pieces[i % std::size(pieces)], audio.size() - offset);
        streamed->process(std::span<const float>(audio).subspan(offset, count), std::nullopt);
        offset += count;
    }
    streamed->finalizeSession();
    // 960000 / 1280 = 750 frames.
    EXPECT_EQ(streamed->numFramesProcessed(), 750);
    sortformer::expectSegmentsAtTurns(*streamed->timeline(), turns);

    auto whole = make();
    const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->numFinalizedFrames(), 750);
    // The whole recording passed to processComplete must give exactly the finalized predictions of
    // the streamed run.
    EXPECT_EQ(timeline->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
    sortformer::expectSegmentsAtTurns(*timeline, turns);
}

TEST_F(SortformerDiarizerTest, RecordingsShorterThanOneChunkGetTheirSegments) {
    struct Case {
        SortformerConfig config;
        std::vector<Turn> turns;
    };
    // 0.8 s is 12800 samples, fewer than the 16880 needed for the first fastV2_1 chunk. 20 s is
    // likewise too short for one highContextV2_1 chunk.
    const Case cases[] = {
        {SortformerConfig::fastV2_1(), {{-1, 0.2}, {2, 0.6}}},                    // 0.8 s
        {SortformerConfig::highContextV2_1(), {{1, 5.0}, {-1, 3.0}, {3, 12.0}}},  // 20 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.modelVariant->name());
        const std::vector<float> audio = sortformer::speakerTurns(c.turns);
        auto streamed = make(c.config);
        // No chunk fits in the audio, so process returns nothing and finalizeSession produces all
        // of the frames.
        EXPECT_FALSE(streamed->process(audio, std::nullopt));
        ASSERT_TRUE(streamed->finalizeSession());
        sortformer::expectSegmentsAtTurns(*streamed->timeline(), c.turns);
        auto whole = make(c.config);
        const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
        // Frames are counted as ⌈samples / 1280⌉, so a partial last frame still counts.
        EXPECT_EQ(whole->numFramesProcessed(), static_cast<int64_t>((audio.size() + 1279) / 1280));
        EXPECT_EQ(timeline->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
        sortformer::expectSegmentsAtTurns(*timeline, c.turns);
    }
}

}  // namespace
}  // namespace tessaro
