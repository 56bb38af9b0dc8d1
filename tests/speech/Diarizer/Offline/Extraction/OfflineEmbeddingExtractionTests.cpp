/*
 * Tests OfflineEmbeddingExtractor, which turns audio plus segmentation windows into TimedEmbedding
 * records. Each record carries a speaker mask, frame range, times, a 256-value embedding and a
 * 128-value PLDA output. The windows arrive either as a stream of chunks or as a finished
 * SegmentationOutput. The fixture builds each extractor over synthetic FBank and Embedding bundles
 * in a fresh numbered folder and a synthetic PLDA model. Tests then inspect the backend's recorded
 * calls, the log lines and the profiling text written to standard error. Recorded calls are
 * cleared in SetUp, and every extraction starts with one warm-up FBank and Embedding call, so
 * index 0 of each model's calls is the warm-up and window calls follow in order. streamOf yields
 * all chunks and then finishes. Only the live test feeds a stream from another thread.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Diarizer/Offline/Utils/WeightInterpolation.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/diarizer/SyntheticPldaRho.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

namespace offline = testing::offline;
using Weights = std::vector<std::vector<float>>;
using Stream = OfflineEmbeddingExtractor::SegmentationStream;

// Frames per window for the synthetic FBank and Embedding models and for the helpers' masks. With
// the 0.1 s frames used below it spans one second.
constexpr int64_t extractionFrames = 10;

// A one-second window of ten frames, masks of at least two frames.
OfflineDiarizerConfig extractionConfig(int64_t batchSize = 32) {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.windowDurationSeconds = 1.0;
    // The tests that pass 2 show this size limiting both the windows per FBank batch and the
    // records per PLDA batch.
    config.embedding.batchSize = batchSize;
    config.embedding.minSegmentDurationSeconds = 0.2;
    return config;
}

// Ten frames of S speakers; speaker s is active (weight 1) in the frames listed for it.
Weights activeFrames(const std::vector<std::vector<int>>& framesPerSpeaker, int64_t frames = extractionFrames) {
    // One row per frame and one column per speaker. Frames not listed for a speaker stay 0, and
    // every listed frame must be below frames.
    Weights weights(static_cast<size_t>(frames), std::vector<float>(framesPerSpeaker.size(), 0.0f));
    for (size_t s = 0; s < framesPerSpeaker.size(); ++s) {
        for (const int f : framesPerSpeaker[s]) weights[static_cast<size_t>(f)][s] = 1.0f;
    }
    return weights;
}

// Both ends are included, and first > last gives an empty list.
std::vector<int> maskFrameRange(int first, int last) {
    std::vector<int> frames;
    for (int f = first; f <= last; ++f) frames.push_back(f);
    return frames;
}

SegmentationChunk chunkOf(int64_t index, double offset, Weights weights, double frameDuration = 0.1) {
    // The fourth member is left empty and the weights go last. frameDuration defaults to the 0.1 s
    // of a one-second, ten-frame window.
    return {index, offset, frameDuration, {}, std::move(weights)};
}

Stream streamOf(std::vector<SegmentationChunk> chunks, std::exception_ptr error = nullptr) {
    // Every chunk is yielded before the stream is finished. A given error therefore reaches the
    // consumer only after all chunks.
    auto [stream, continuation] = Stream::makeStream();
    for (auto& chunk : chunks) continuation.yield(std::move(chunk));
    continuation.finish(error);
    return stream;
}

class OfflineExtractionTest : public ::testing::Test {
protected:
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    OfflineEmbeddingExtractor make(const OfflineDiarizerConfig& config = extractionConfig()) {
        // A fresh numbered folder per extractor, so bundles made by several make() calls in one
        // test do not overwrite each other.
        const auto folder = home_.root() / std::to_string(++bundles_);
        offline::FbankOptions fbank;
        // 16000 samples is the one-second window at 16 kHz, matching windowDurationSeconds in
        // extractionConfig.
        fbank.windowSamples = 16000;
        fbank.frames = extractionFrames;
        offline::EmbeddingOptions embedding;
        embedding.frames = extractionFrames;
        return OfflineEmbeddingExtractor(offline::loadFbankModel(folder, fbank), offline::loadEmbeddingModel(folder, embedding),
                                         PLDATransform(rho_.model(), {}), config);
    }
    static std::vector<testing::SyntheticBackend::RecordedCall> calls(const std::string& model) {
        return testing::SyntheticBackend::install().recordedCalls(model);
    }
    static std::vector<float> input(const testing::SyntheticBackend::RecordedCall& call, const std::string& name) {
        // Copies a recorded input array into floats, so it can be compared with a record's weights
        // or audio.
        const auto array = *call.inputs.featureValue(name)->multiArrayValue();
        std::vector<float> values(static_cast<size_t>(array.count()));
        for (int64_t i = 0; i < array.count(); ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
        return values;
    }

    testing::TemporaryHome home_;
    int bundles_ = 0;
    // home_ is declared above rho_, so the home exists before the PLDA model is loaded into it.
    testing::SyntheticPldaRho rho_ = testing::SyntheticPldaRho::load(home_.root() / "plda");
};

TEST_F(OfflineExtractionTest, EmptyStreamWarmsUpAndWritesNoTimings) {
    auto extractor = make();
    testing::LogCapture capture;
    const auto source = ArrayAudioSampleSource(std::vector<float>(16000, 1.0f));
    // An empty stream gives no records but still runs the warm-up and logs that no masks were
    // made.
    EXPECT_TRUE(extractor.extractEmbeddings(source, streamOf({})).empty());
    EXPECT_EQ(calls("FBank").size(), 1u);
    EXPECT_EQ(calls("Embedding").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Embedding extractor produced no valid speaker masks").size(), 1u);
    // No profiling line is written when no window was processed.
    EXPECT_THAT(capture.standardErrorText(), ::testing::Not(::testing::HasSubstr("[Profiling]")));

    // Chunks without frames, or starting at or past the end of the audio, count as no window.
    const auto skippedOnly = extractor.extractEmbeddings(
        source, streamOf({chunkOf(0, 0.0, {}), chunkOf(1, 1.0, activeFrames({maskFrameRange(0, 9)})),
                          chunkOf(2, 5.0, activeFrames({maskFrameRange(0, 9)}))}));
    // Chunk 0 has no frames, chunk 1 starts exactly at the end of the 16000-sample audio, and
    // chunk 2 starts beyond it.
    EXPECT_TRUE(skippedOnly.empty());
    EXPECT_EQ(calls("FBank").size(), 2u);  // a second warm-up, no window
}

TEST_F(OfflineExtractionTest, MasksTimesAndCounters) {
    // Speaker 0 at level 1 in frames 0-3, speaker 1 at level 2 in frames 2-9 (overlap in 2-3),
    // speaker 2 silent; a second window of one speaker active in a single frame only.
    auto config = extractionConfig();
    config.embedding.minSegmentDurationSeconds = 0.5;  // five frames
    auto extractor = make(config);
    // Three seconds of audio: level 1 for 0-0.2 s, level 4 for 0.2-0.4 s (the overlap frames 2-3)
    // and level 2 for 0.4-1.0 s.
    const auto audio = offline::scriptedLevels(3.0, {{0.0, 0.2, 1.0f}, {0.2, 0.4, 4.0f}, {0.4, 1.0, 2.0f}});
    testing::LogCapture capture;
    const auto results = extractor.extractEmbeddings(
        ArrayAudioSampleSource(audio), streamOf({chunkOf(0, 0.0, activeFrames({maskFrameRange(0, 3), maskFrameRange(2, 9), {}})),
                                                 chunkOf(1, 1.0, activeFrames({{4}}))}));
    // Only two records. Speaker 2 of window 0 is silent, and window 1's single active frame falls
    // short of a mask.
    ASSERT_EQ(results.size(), 2u);
    // Two clean frames reach 20 % of the window but not five frames: the unmasked weights.
    EXPECT_EQ(results[0].speakerIndex, 0);
    // Speaker 0's clean frames are 0 and 1, because 2-3 overlap speaker 1.
    EXPECT_EQ(results[0].frameWeights, (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(results[0].startFrame, 0);
    EXPECT_EQ(results[0].endFrame, 3);
    // The end time is taken at the end of endFrame: (3 + 1) × 0.1 s = 0.4 s.
    EXPECT_DOUBLE_EQ(results[0].endTime, 0.4);
    // Six clean frames: the overlap is masked out.
    EXPECT_EQ(results[1].speakerIndex, 1);
    EXPECT_EQ(results[1].frameWeights, (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(results[1].startFrame, 4);
    EXPECT_EQ(results[1].endFrame, 9);
    EXPECT_DOUBLE_EQ(results[1].startTime, 0.4);
    EXPECT_DOUBLE_EQ(results[1].endTime, 1.0);
    // Frames 4-9 cover 0.4-1.0 s, which is all level-2 audio, so the embedding is the synthetic
    // direction for level 2.
    EXPECT_EQ(results[1].embedding256, offline::voiceDirection(2));
    ASSERT_EQ(results[1].rho128.size(), 128u);
    // With this synthetic PLDA model, rho128 repeats the embedding's leading values, as the
    // finished-segmentation test checks in full.
    EXPECT_EQ(results[1].rho128[5], static_cast<double>(results[1].embedding256[5]));
    // A mask equal in length to the model's weight input goes in unresampled.
    EXPECT_EQ(input(calls("Embedding").at(2), "weights"), results[1].frameWeights);

    // Worked counts: 2 masks with 4 and 6 active frames give a mean of 5.00. Speaker 0's is the
    // one fallback mask. Speaker 2 and window 1's single frame are the two empty masks.
    EXPECT_EQ(capture.entriesContaining("Embedding masks generated: 2 (meanActiveFrames=5.00, fallbackMasks=1, emptyMasks=2)")
                  .size(),
              1u);
    // Both windows fit one FBank batch and both records fit one PLDA batch.
    EXPECT_THAT(capture.standardErrorText(),
                ::testing::ContainsRegex("\\[Profiling\\] Embedding timings: fbankTotal=[0-9.]+ms \\(perWindow=[0-9.]+ms\\), "
                                         "maskPrepTotal=.*batches\\(fbank=1, plda=1\\)\n"));
}

TEST_F(OfflineExtractionTest, WindowPlacementEdges) {
    auto extractor = make();
    // 25000 samples is 1.5625 s at 16 kHz.
    std::vector<float> audio(25000);
    // A ramp gives every sample a distinct value, so the window read can be located by its
    // samples.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 1.0f + static_cast<float>(i) / 100000.0f;
    const auto everyFrame = activeFrames({maskFrameRange(0, 9)});
    const auto results = extractor.extractEmbeddings(
        ArrayAudioSampleSource(audio),
        streamOf({// Past the end: the samples that exist, zeros after.
                  chunkOf(0, 1.0, everyFrame),
                  // Non-finite: window index × window duration for the read and the times.
                  chunkOf(1, std::numeric_limits<double>::quiet_NaN(), everyFrame),
                  // No frame duration: the window's duration over its frames.
                  chunkOf(2, 0.5, everyFrame, 0.0),
                  // Negative: read from sample 0, the times keep the offset.
                  chunkOf(3, -0.25, everyFrame)}));
    ASSERT_EQ(results.size(), 4u);
    const auto fbankInputs = calls("FBank");
    ASSERT_EQ(fbankInputs.size(), 5u);  // the warm-up, then the one batch of four
    const auto past = input(fbankInputs[1], "audio");
    // A window at 1.0 s starts at sample 16000. Samples 16000-24999 fill positions 0-8999, and
    // position 9000 is padding.
    EXPECT_EQ(past[8999], audio[24999]);
    EXPECT_EQ(past[9000], 0.0f);
    // The NaN offset of window 1 becomes 1 × 1 s, so it reads the same samples as window 0.
    EXPECT_EQ(input(fbankInputs[2], "audio"), past);  // 1 × 1 s lands on the same window
    EXPECT_DOUBLE_EQ(results[1].startTime, 1.0);
    // The zero frame duration becomes 1.0 s / 10 frames = 0.1 s, so frame 9 ends at 0.5 + 1.0 =
    // 1.5 s.
    EXPECT_DOUBLE_EQ(results[2].endTime, 1.5);
    // Call 4 is window 3. Its negative offset is clamped to sample 0 for the read.
    EXPECT_EQ(input(fbankInputs[4], "audio")[0], audio[0]);
    EXPECT_DOUBLE_EQ(results[3].startTime, -0.25);
}

TEST_F(OfflineExtractionTest, LongerMasksAreResampledToTheWeightInput) {
    auto extractor = make();
    // Twenty frames of 0.05 s still make a one-second window, twice the model's ten weight frames.
    const Weights twenty = activeFrames({maskFrameRange(3, 16)}, 20);
    const auto results = extractor.extractEmbeddings(ArrayAudioSampleSource(std::vector<float>(16000, 1.0f)),
                                                     streamOf({chunkOf(0, 0.0, twenty, 0.05)}));
    ASSERT_EQ(results.size(), 1u);
    // The record keeps the mask at the window's own 20 frames. Only the Embedding input is
    // resampled.
    EXPECT_EQ(results[0].frameWeights.size(), 20u);
    const WeightInterpolation::InterpolationCoefficients coefficients(20, extractionFrames);
    // Call 1 is the only window's Embedding call after the warm-up. Its weights must equal the
    // mask interpolated from 20 to 10 frames.
    EXPECT_EQ(input(calls("Embedding").at(1), "weights"), coefficients.interpolate(results[0].frameWeights));
}

TEST_F(OfflineExtractionTest, SimilaritySkipStaysWithinAWindowBatch) {
    auto config = extractionConfig(2);
    // A mask-similarity skip with threshold 0. Window 1 is expected to reuse window 0's embedding.
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f);
    auto extractor = make(config);
    const auto audio = offline::scriptedLevels(3.0, {{0.0, 3.0, 1.0f}});
    std::vector<SegmentationChunk> chunks;
    // Window w is active in frames 0 through 2 + 3w: 0-2, 0-5 and 0-8.
    for (int64_t w = 0; w < 3; ++w) chunks.push_back(chunkOf(w, static_cast<double>(w), activeFrames({maskFrameRange(0, 2 + 3 * static_cast<int>(w))})));
    testing::LogCapture capture;
    const auto results = extractor.extractEmbeddings(ArrayAudioSampleSource(audio), streamOf(chunks));
    ASSERT_EQ(results.size(), 3u);
    // Window 1 reuses window 0's embedding; window 2 opens a new batch and computes its own.
    EXPECT_EQ(calls("Embedding").size(), 3u);  // the warm-up and two embeddings
    EXPECT_EQ(results[1].embedding256, results[0].embedding256);
    // The reusing record keeps its own mask range; only the embedding is shared.
    EXPECT_EQ(results[1].endFrame, 5);
    // Batch size 2 splits the three windows into two FBank batches. One of the three records was
    // skipped.
    EXPECT_THAT(capture.standardErrorText(), ::testing::HasSubstr("batches(fbank=2, plda=2), skipped=1/3\n"));
}

TEST_F(OfflineExtractionTest, PldaFlushesKeepTheOrderWithoutEmptyBatches) {
    // A PLDA batch of two fills in the middle of the first window.
    const auto audio = offline::scriptedLevels(2.0, {{0.0, 2.0, 1.0f}});
    // The three masks overlap in frames 3-4, and speaker 2 overlaps both.
    const auto three = activeFrames({maskFrameRange(0, 4), maskFrameRange(3, 9), maskFrameRange(0, 9)});
    auto config = extractionConfig(2);
    // Overlap is kept, so all three speakers of each window give a record.
    config.embedding.excludeOverlap = false;
    auto withOverlap = make(config);
    testing::LogCapture capture;
    const auto results = withOverlap.extractEmbeddings(ArrayAudioSampleSource(audio),
                                                       streamOf({chunkOf(0, 0.0, three), chunkOf(1, 1.0, three)}));
    ASSERT_EQ(results.size(), 6u);
    for (size_t i = 0; i < results.size(); ++i) {
        // Records come out window by window and, within a window, by speaker, even though PLDA
        // batches close mid-window.
        EXPECT_EQ(results[i].chunkIndex, static_cast<int64_t>(i / 3)) << i;
        EXPECT_EQ(results[i].speakerIndex, static_cast<int64_t>(i % 3)) << i;
        ASSERT_EQ(results[i].rho128.size(), 128u);
        EXPECT_EQ(results[i].rho128[0], static_cast<double>(results[i].embedding256[0])) << i;
    }
    // Six pending records in batches of two, two windows in one fbank batch: nothing extra at the end.
    EXPECT_EQ(rho_.calls().batchRows, (std::vector<int64_t>{2, 2, 2}));
    // Both windows fit one FBank batch of two, and six records make three PLDA batches.
    EXPECT_THAT(capture.standardErrorText(), ::testing::HasSubstr("batches(fbank=1, plda=3)\n"));
}

TEST_F(OfflineExtractionTest, ShortFramesAndOutOfRangeNumbers) {
    auto extractor = make();
    const ArrayAudioSampleSource audio(std::vector<float>(16000, 1.0f));
    // A frame with fewer weights than the window's speakers counts the missing ones as 0.
    auto ragged = activeFrames({maskFrameRange(0, 4), maskFrameRange(5, 9)});
    // Frame 5 keeps only speaker 0's weight, so speaker 1's entry there is missing.
    ragged[5].resize(1);
    const auto results = extractor.extractEmbeddings(audio, streamOf({chunkOf(0, 0.0, ragged)}));
    ASSERT_EQ(results.size(), 2u);
    // The missing weight is read as 0 in speaker 1's mask.
    EXPECT_EQ(results[1].frameWeights[5], 0.0f);

    // An offset of 1e300 s is 1.6e304 samples, which cannot be a start sample. The error names the
    // window index 7.
    EXPECT_THAT([&] { extractor.extractEmbeddings(audio, streamOf({chunkOf(7, 1e300, ragged)})); },
                ::testing::ThrowsMessage<OfflineDiarizationError>(
                    ::testing::StartsWith("Processing failed: Window 7: start sample 1.6")));
    // A directly built extractor takes its configuration unvalidated.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"}}) {
        auto config = extractionConfig();
        // An infinite minimum duration cannot become a frame count. The extractor reports it
        // instead of rejecting the configuration up front.
        config.embedding.minSegmentDurationSeconds = seconds;
        auto unbounded = make(config);
        EXPECT_THAT([&] { unbounded.extractEmbeddings(audio, streamOf({chunkOf(2, 0.0, ragged)})); },
                    testing::failsWith("Processing failed: Window 2: minimum segment frame count " + text +
                                       " does not fit a 64-bit integer"));
    }

    // The stream's own error and cancellation end the call.
    EXPECT_THAT([&] { extractor.extractEmbeddings(audio, streamOf({}, std::make_exception_ptr(std::runtime_error("upstream")))); },
                testing::failsWith("upstream"));
    platform::concurrency::CancellationScope scope;
    // The scope is cancelled before run, so the extraction inside it throws CancellationError.
    scope.cancel();
    static_cast<void>(testing::errorThrownBy<platform::concurrency::CancellationError>(
        [&] { scope.run([&] { extractor.extractEmbeddings(audio, streamOf({chunkOf(0, 0.0, ragged)})); }); }));
}

TEST_F(OfflineExtractionTest, FinishedSegmentationSkipsEmptyWindows) {
    auto extractor = make();
    SegmentationOutput segmentation;
    // Five windows but four offsets. The window without an offset uses its index times the
    // one-second window.
    segmentation.numChunks = 5;
    segmentation.numFrames = extractionFrames;
    segmentation.numSpeakers = 1;
    segmentation.frameDuration = 0.1;
    segmentation.chunkOffsets = {0.0, 0.2, 0.4, 0.6};  // window 4 falls back to 4 × 1 s
    // Window 3 has no frames and yields nothing. Window w is active from frame w to 9.
    for (int w = 0; w < 5; ++w) segmentation.speakerWeights.push_back(w == 3 ? Weights{} : activeFrames({maskFrameRange(w, 9)}));
    const auto audio = offline::scriptedLevels(5.0, {{0.0, 5.0, 3.0f}});
    const auto results = extractor.extractEmbeddings(audio, segmentation);
    ASSERT_EQ(results.size(), 4u);
    const std::vector<int64_t> windows = {0, 1, 2, 4};
    const std::vector<double> offsets = {0.0, 0.2, 0.4, 4.0};
    for (size_t i = 0; i < results.size(); ++i) {
        const int64_t w = windows[i];
        EXPECT_EQ(results[i].chunkIndex, w);
        EXPECT_EQ(results[i].startFrame, w);
        // The start time is the offset plus w frames of 0.1 s. The end time is the end of frame 9,
        // one second after the offset.
        EXPECT_NEAR(results[i].startTime, offsets[i] + 0.1 * static_cast<double>(w), 1e-12);
        EXPECT_NEAR(results[i].endTime, offsets[i] + 1.0, 1e-12);
        // The whole audio is level 3, so every window gives the level-3 direction.
        EXPECT_EQ(results[i].embedding256, offline::voiceDirection(3));
        EXPECT_EQ(results[i].rho128, std::vector<double>(results[i].embedding256.begin(), results[i].embedding256.begin() + 128));
    }
}

TEST_F(OfflineExtractionTest, LiveSegmentationGivesTheSameEmbeddings) {
    const auto config = extractionConfig();
    // Speaker A (level 1), both (level 4), speaker B (level 2), silence.
    const auto audio = offline::scriptedLevels(4.0, {{0.3, 1.5, 1.0f}, {1.5, 1.9, 4.0f}, {1.9, 3.2, 2.0f}});
    const ArrayAudioSampleSource source(audio);
    // A synthetic segmentation model of ten frames over 16000-sample windows, matching the
    // extractor's bundles.
    const auto segmentationModel =
        offline::loadSegmentationModel(home_.root() / "segmentation", {offline::SegmentationVariant::normal, extractionFrames, 16000});
    auto extractor = make(config);

    auto [stream, continuation] = Stream::makeStream();
    SegmentationOutput finished;
    std::exception_ptr segmentationError;
    // The producer thread owns a copy of the continuation and yields each chunk as the processor
    // emits it. Returning proceed lets segmentation go on.
    std::thread producer([&, continuation = continuation]() mutable {
        try {
            OfflineSegmentationProcessor processor;
            finished = processor.process(source, segmentationModel, config, [&](const SegmentationChunk& chunk) {
                continuation.yield(chunk);
                return SegmentationChunkContinuation::proceed;
            });
            continuation.finish();
        } catch (...) {
            segmentationError = std::current_exception();
            // Finishing with the error ends the stream, so the consumer below returns or throws
            // instead of waiting.
            continuation.finish(segmentationError);
        }
    });
    std::vector<TimedEmbedding> live;
    try {
        live = extractor.extractEmbeddings(source, std::move(stream));
    } catch (...) {
        // Joins before rethrowing, because destroying a joinable std::thread calls std::terminate.
        producer.join();
        throw;
    }
    producer.join();
    ASSERT_FALSE(segmentationError);

    // Replays the finished segmentation through the other overload. Each record must match the
    // live one field by field.
    const auto replayed = extractor.extractEmbeddings(audio, finished);
    ASSERT_FALSE(live.empty());
    ASSERT_EQ(live.size(), replayed.size());
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].chunkIndex, replayed[i].chunkIndex);
        EXPECT_EQ(live[i].speakerIndex, replayed[i].speakerIndex);
        EXPECT_EQ(live[i].frameWeights, replayed[i].frameWeights);
        EXPECT_EQ(live[i].embedding256, replayed[i].embedding256);
        EXPECT_EQ(live[i].rho128, replayed[i].rho128);
    }
}

}  // namespace
}  // namespace tessaro
