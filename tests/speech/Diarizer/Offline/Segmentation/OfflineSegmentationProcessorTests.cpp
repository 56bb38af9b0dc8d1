/*
 * Tests how the offline segmentation processor slides windows over a recording, batches them into
 * the synthetic segmentation model, and decodes each frame's powerset class into per-speaker
 * weights and log-probabilities. The fixture loads a fresh model bundle per call. It also reads
 * back the audio input of every recorded prediction, the warm-up first, so tests can compare each
 * window's samples exactly. Short one-second windows of ten frames keep the numbers small. Other
 * tests cover the chunk handler, fallback output names, and the failure texts.
 */
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

namespace offline = testing::offline;
using offline::SegmentationOptions;
using offline::SegmentationVariant;
using Weights = std::vector<std::vector<float>>;

// A one-second window of ten frames: frame f is samples 1600 f ... 1600 f + 1599.
OfflineDiarizerConfig shortWindowConfig(double stepRatio = 0.2) {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.windowDurationSeconds = 1.0;
    // At 16000 samples per window, a ratio of 0.2 steps 3200 samples and 1.0 steps the full 16000.
    config.segmentation.stepRatio = stepRatio;
    return config;
}

SegmentationOptions shortWindowModel(SegmentationVariant variant = SegmentationVariant::normal) {
    // Ten output frames over 16000 input samples, matching the one-second window of
    // shortWindowConfig.
    return {variant, 10, 16000};
}

// Levels 0 to 6 in frames 0 to 6 of a one-second window, silence after.
std::vector<float> everyClassAudio(float lastLevel = 6.0f) {
    std::vector<offline::LevelSpan> spans;
    // Frame f spans f / 10 to (f + 1) / 10 seconds at level f, so frame f decodes as powerset
    // class f. Raising the last level lets frame 6 reach class 8.
    for (int f = 0; f < 7; ++f) spans.push_back({f * 0.1, (f + 1) * 0.1, f == 6 ? lastLevel : static_cast<float>(f)});
    return offline::scriptedLevels(1.0, spans);
}

class OfflineSegmentationTest : public ::testing::Test {
protected:
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    platform::ml::Model model(const SegmentationOptions& options = {}) {
        // Each model gets its own numbered folder, so bundles with different variants never
        // overwrite one another.
        return offline::loadSegmentationModel(home_.root() / std::to_string(++bundles_), options);
    }
    // The "audio" input of every recorded prediction, warm-up first.
    static std::vector<platform::ml::MultiArray> recordedInputs() {
        std::vector<platform::ml::MultiArray> inputs;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("Segmentation")) {
            inputs.push_back(*call.inputs.featureValue("audio")->multiArrayValue());
        }
        return inputs;
    }

    testing::TemporaryHome home_;
    int bundles_ = 0;
    // One processor instance is reused across every process call within a test.
    OfflineSegmentationProcessor processor_;
};

TEST_F(OfflineSegmentationTest, WindowGeometryCoversTheRecording) {
    const auto segmentationModel = model();
    const ArrayAudioSampleSource one(std::vector<float>{0.75f});
    // One sample at default settings gives one chunk at offset 0, with 589 frames, 3 speakers and
    // a frame duration of 10 / 589 seconds.
    const auto single = processor_.process(one, segmentationModel, OfflineDiarizerConfig::defaultConfig());
    EXPECT_EQ(single.numChunks, 1);
    EXPECT_EQ(single.chunkOffsets, std::vector<double>{0.0});
    EXPECT_EQ(single.numFrames, 589);
    EXPECT_EQ(single.numSpeakers, 3);
    EXPECT_NEAR(single.frameDuration, 10.0 / 589.0, 1e-12);
    const auto inputs = recordedInputs();
    ASSERT_EQ(inputs.size(), 2u);  // the warm-up, then the one window
    EXPECT_EQ(inputs[1].shape(), (std::vector<int64_t>{1, 1, 160000}));
    EXPECT_EQ(inputs[1].value(0), 0.75);
    // A spot check every 997 samples confirms the 160000-sample window is zero after the single
    // sample.
    for (int64_t i = 1; i < 160000; i += 997) ASSERT_EQ(inputs[1].value(i), 0.0) << i;

    const ArrayAudioSampleSource tenSeconds(std::vector<float>(160000, 0.0f));
    // Ten seconds with default 2-second steps start windows at 0, 2, 4, 6 and 8 seconds. Only
    // starts before the end count, so there are five chunks.
    const auto five = processor_.process(tenSeconds, segmentationModel, OfflineDiarizerConfig::defaultConfig());
    EXPECT_EQ(five.numChunks, 5);
    EXPECT_EQ(five.chunkOffsets, (std::vector<double>{0.0, 2.0, 4.0, 6.0, 8.0}));
    EXPECT_EQ(five.speakerWeights.size(), 5u);
    EXPECT_EQ(five.logProbs.size(), 5u);

    // A step ratio of 1 reads every window in full and the windows do not overlap.
    testing::SyntheticBackend::install().clearRecordedCalls();
    std::vector<float> ramp(40000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 7) / 100.0f;
    // 40000 samples with full one-second steps start windows at 0, 1 and 2 seconds. The third
    // window has only 8000 samples and is zero-filled after them.
    const auto disjoint = processor_.process(ArrayAudioSampleSource(ramp), model(shortWindowModel()), shortWindowConfig(1.0));
    EXPECT_EQ(disjoint.chunkOffsets, (std::vector<double>{0.0, 1.0, 2.0}));
    // Index 1 skips the warm-up; all three windows sit in that one batch.
    const auto batch = recordedInputs().at(1);
    for (int64_t w = 0; w < 3; ++w) {
        for (int64_t i = 0; i < 16000; i += 101) {
            const size_t source = static_cast<size_t>(w * 16000 + i);
            ASSERT_EQ(batch.value({w, 0, i}), source < ramp.size() ? ramp[source] : 0.0f) << w << " " << i;
        }
    }
}

TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsTakeTwoBatchesOfDirectReads) {
    // Step 3200 samples: 33 window starts below 105000.
    std::vector<float> audio(105000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 1000) / 1000.0f;
    const auto output = processor_.process(ArrayAudioSampleSource(audio), model(shortWindowModel()), shortWindowConfig());
    EXPECT_EQ(output.numChunks, 33);

    const auto inputs = recordedInputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].shape()[0], 1);  // the warm-up
    // Batches hold at most 32 windows, so the 33rd is predicted alone in a batch of one.
    EXPECT_EQ(inputs[1].shape()[0], 32);
    EXPECT_EQ(inputs[2].shape()[0], 1);
    // The shift-and-append reads give every window exactly its samples, across the batch boundary.
    for (int64_t w = 0; w < 33; ++w) {
        const auto& batch = inputs[w < 32 ? 1 : 2];
        const int64_t row = w < 32 ? w : 0;
        for (int64_t i = 0; i < 16000; ++i) {
            // Window 32 starts at 102400 and has only 2600 real samples; the expectation switches
            // to zero past 105000.
            const size_t source = static_cast<size_t>(w * 3200 + i);
            const float expected = source < audio.size() ? audio[source] : 0.0f;
            ASSERT_EQ(batch.value({row, 0, i}), expected) << "window " << w << " sample " << i;
        }
        // Each offset is the window index times the 0.2-second step.
        EXPECT_DOUBLE_EQ(output.chunkOffsets[static_cast<size_t>(w)], static_cast<double>(w) * 0.2);
    }
}

TEST_F(OfflineSegmentationTest, FramesDecodeTheirMostProbableClass) {
    const auto output =
        processor_.process(ArrayAudioSampleSource(everyClassAudio()), model(shortWindowModel()), shortWindowConfig(1.0));
    ASSERT_EQ(output.numChunks, 1);
    // Powerset order: silence, each single speaker, then each pair. Frames 7 to 9 are silent and
    // decode as class 0.
    const Weights expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
                              {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(output.speakerWeights[0], expected);
    // Log-probabilities, not raw scores: the winner holds 10 − log(e^10 + 6).
    const float winner = 10.0f - std::log(std::exp(10.0f) + 6.0f);
    EXPECT_NEAR(output.logProbs[0][4][4], winner, 1e-5);
    // Every other class sits exactly 10 below the winner, because the log-softmax subtracts the
    // same log-sum from every score.
    EXPECT_NEAR(output.logProbs[0][4][0], winner - 10.0f, 1e-5);

    // Nine classes: the error is logged and class 8 decodes as the last powerset entry.
    testing::LogCapture capture;
    // The nine-class model has one more class than the eight powerset entries. All nine
    // log-probabilities are still kept per frame, and the mismatch is logged once.
    const auto nine = processor_.process(ArrayAudioSampleSource(everyClassAudio(8.0f)),
                                         model(shortWindowModel(SegmentationVariant::nineClasses)), shortWindowConfig(1.0));
    EXPECT_EQ(nine.speakerWeights[0][6], (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(nine.logProbs[0][6].size(), 9u);
    EXPECT_EQ(capture.entriesContaining("Segmentation model returned 9 classes but only 8 powerset entries available").size(),
              1u);
}

TEST_F(OfflineSegmentationTest, HandlerStopsTheHandOverButNotTheSegmentation) {
    std::vector<SegmentationChunk> received;
    testing::LogCapture capture;
    const auto output = processor_.process(ArrayAudioSampleSource(std::vector<float>(160000, 1.0f)), model(),
                                           OfflineDiarizerConfig::defaultConfig(), [&](const SegmentationChunk& chunk) {
                                               received.push_back(chunk);
                                               // Returning stop after chunk 3 ends the hand-over:
                                               // chunks 0 to 3 are received, yet all five chunks
                                               // are still segmented and returned.
                                               return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop
                                                                            : SegmentationChunkContinuation::proceed;
                                           });
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(output.numChunks, 5);
    // Each handed-over chunk must equal the matching entry of the final output in every field.
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].chunkIndex, static_cast<int64_t>(i));
        EXPECT_EQ(received[i].chunkOffsetSeconds, output.chunkOffsets[i]);
        EXPECT_EQ(received[i].frameDuration, output.frameDuration);
        EXPECT_EQ(received[i].speakerWeights, output.speakerWeights[i]);
        EXPECT_EQ(received[i].logProbs, output.logProbs[i]);
    }
    // The timing summary also goes to standard error as one profiling line.
    EXPECT_THAT(capture.standardErrorText(),
                ::testing::ContainsRegex("\\[Profiling\\] Segmentation timings: windows=5 prepareTotal=[0-9]+\\.[0-9]{2}ms "
                                         "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\) predictionTotal="));
}

TEST_F(OfflineSegmentationTest, OutputIsFoundUnderItsFallbackNames) {
    // The reference weights come from a separate processor on the normal model. Each variant below
    // exposes its output in a different way and must decode to the same weights.
    const Weights expected = OfflineSegmentationProcessor()
                                 .process(ArrayAudioSampleSource(everyClassAudio()), model(shortWindowModel()),
                                          shortWindowConfig(1.0))
                                 .speakerWeights[0];
    for (const auto variant :
         {SegmentationVariant::logProbsOutput, SegmentationVariant::otherOutputName, SegmentationVariant::rank2}) {
        const auto output = processor_.process(ArrayAudioSampleSource(everyClassAudio()), model(shortWindowModel(variant)),
                                               shortWindowConfig(1.0));
        EXPECT_EQ(output.speakerWeights.at(0), expected) << static_cast<int>(variant);
    }
}

TEST_F(OfflineSegmentationTest, FailuresAndTheirTexts) {
    const ArrayAudioSampleSource audio(everyClassAudio());
    // An output of rank 4 is refused, with its full shape in the message.
    EXPECT_THAT([&] { processor_.process(audio, model(shortWindowModel(SegmentationVariant::rank4)), shortWindowConfig(1.0)); },
                testing::failsWith("Processing failed: Unexpected segmentation output shape [1, 10, 7, 1]"));
    // With no multiarray output, the message lists the names of the outputs that are available.
    EXPECT_THAT(
        [&] { processor_.process(audio, model(shortWindowModel(SegmentationVariant::noMultiArray)), shortWindowConfig(1.0)); },
        testing::failsWith("Processing failed: Segmentation model missing expected multiarray output. Available: "
                           "[\"segments\"]"));

    // The failing model fails at the warm-up, which is only logged once, and again at the batch,
    // whose own error reaches the caller.
    testing::LogCapture capture;
    EXPECT_THAT(
        [&] { processor_.process(audio, model(shortWindowModel(SegmentationVariant::failingPrediction)), shortWindowConfig(1.0)); },
        ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr("synthetic segmentation failure")));
    EXPECT_EQ(capture.entriesContaining("Segmentation warmup skipped due to error: ").size(), 1u);

    // An empty recording fails with the noSpeechDetected case.
    testing::expectErrorCase<OfflineDiarizationError>(OfflineDiarizationError::Case::noSpeechDetected, [&] {
        processor_.process(ArrayAudioSampleSource(std::vector<float>{}), model(), OfflineDiarizerConfig::defaultConfig());
    });

    platform::concurrency::CancellationScope scope;
    scope.cancel();
    // The model is loaded outside the cancelled scope, so only process runs under it and the
    // CancellationError comes from processing.
    const auto segmentationModel = model(shortWindowModel());
    static_cast<void>(testing::errorThrownBy<platform::concurrency::CancellationError>(
        [&] { scope.run([&] { processor_.process(audio, segmentationModel, shortWindowConfig(1.0)); }); }));
}

}  // namespace
}  // namespace tessaro
