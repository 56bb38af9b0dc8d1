#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/diarizer/LSEENDModels.h"

namespace tessaro {
namespace {

using testing::lseend::tinyMetadata;

std::vector<float> asVector(std::span<const float> values) { return {values.begin(), values.end()}; }

std::vector<float> arrayValues(const platform::ml::MultiArray& array) {
    std::vector<float> values(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

// Samples for `chunks` audio chunks of the tiny model, a low tone over silence.
std::vector<float> streamAudio(double seconds) {
    return testing::lseend::toneSequence({{0, 0.05}, {testing::lseend::lowToneHz, seconds}});
}

TEST(StreamingChunkQueueTest, EmitsChunksWithOverlappingContext) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.buffer, (std::vector<float>{0, 0}));
    const std::vector<float> values{1, 2, 3, 4, 5};
    queue.append(values);
    const auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(asVector(*chunk), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.unreadFloats(), 3);
    EXPECT_EQ(asVector(std::span<const float>(queue.buffer).subspan(static_cast<size_t>(queue.head))),
              (std::vector<float>{3, 4, 5}));
    EXPECT_FALSE(queue.popNextChunk());

    StreamingChunkQueue batch(4, 0, 3, 1);
    const std::vector<float> eleven(11, 1.0f);
    batch.append(eleven);
    EXPECT_EQ(batch.readyChunks(), 2);
    const auto all = batch.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 11u);
    EXPECT_EQ(batch.unreadFloats(), 3);

    batch.reset();
    EXPECT_TRUE(batch.isEmpty());
    EXPECT_EQ(batch.head, 0);

    // A right context below zero: windows of 100 + 7 − 2 rows, 100 rows apart.
    StreamingChunkQueue features(100, 7, -2, 1);
    std::vector<float> rows(400);
    std::iota(rows.begin(), rows.end(), 0.0f);
    features.append(rows);
    EXPECT_EQ(features.readyChunks(), 4);
    std::vector<std::pair<float, float>> windowEnds;  // the first window starts in the 7 zeros
    while (const auto window = features.popNextChunk()) {
        ASSERT_EQ(window->size(), 105u);
        windowEnds.emplace_back(window->front(), window->back());
    }
    EXPECT_EQ(windowEnds, (std::vector<std::pair<float, float>>{{0, 97}, {93, 197}, {193, 297}, {293, 397}}));
}

class LSEENDFeatureProviderTest : public ::testing::Test {
protected:
    LSEENDMetadata metadata_ = tinyMetadata();
    LSEENDFeatureProvider provider_{metadata_};
};

TEST_F(LSEENDFeatureProviderTest, ShortAudioWaitsForTheSilenceDrain) {
    const std::vector<float> empty;
    provider_.enqueueAudio(empty, 16000.0, true);
    EXPECT_EQ(provider_.emitNextChunk(), nullptr);

    provider_.enqueueAudio(streamAudio(0.02), std::nullopt, true);
    EXPECT_EQ(provider_.readyChunks(), 0);
    EXPECT_EQ(provider_.emitNextChunk(), nullptr);

    provider_.drainRightContextWithSilence(true);
    EXPECT_GT(provider_.readyChunks(), 0);
    const LSEENDInput* first = provider_.emitNextChunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->warmupFrames, metadata_.convDelay);
    EXPECT_EQ(arrayValues(first->decoderMask), (std::vector<float>{0, 1, 1, 1}));
}

TEST_F(LSEENDFeatureProviderTest, WarmupComesBackAfterReset) {
    provider_.enqueueAudio(streamAudio(0.3), std::nullopt, false);
    const auto warmups = [&] {
        std::vector<int64_t> values;
        while (const LSEENDInput* input = provider_.emitNextChunk()) values.push_back(input->warmupFrames);
        return values;
    };
    const std::vector<int64_t> first = warmups();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 0);
    // The model's carried state goes back to zero too.
    LSEENDInput* input = nullptr;
    provider_.enqueueAudio(streamAudio(0.3), std::nullopt, false);
    ASSERT_NE(input = provider_.emitNextChunk(), nullptr);
    input->state.forEachTensor([](const char*, platform::ml::MultiArray& tensor) { tensor.fill(4.0); });
    provider_.reset();
    input->state.forEachTensor([](const char* name, const platform::ml::MultiArray& tensor) {
        EXPECT_EQ(arrayValues(tensor), std::vector<float>(static_cast<size_t>(tensor.count()), 0.0f)) << name;
    });
    provider_.enqueueAudio(streamAudio(0.3), std::nullopt, false);
    EXPECT_EQ(warmups(), first);
}

TEST_F(LSEENDFeatureProviderTest, RollbackReproducesTheNextChunk) {
    provider_.enqueueAudio(streamAudio(0.1), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);
    LSEENDFeatureProvider::Snapshot snapshot = provider_.takeSnapshot();

    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    LSEENDInput* input = provider_.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const std::vector<float> expectedFeatures = arrayValues(input->melFeatures);
    const std::vector<float> expectedMask = arrayValues(input->decoderMask);
    input->state.encRetKv.fill(9.0);  // as a prediction would change it
    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);

    provider_.rollback(std::move(snapshot), false);
    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    input = provider_.emitNextChunk();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(arrayValues(input->melFeatures), expectedFeatures);
    EXPECT_EQ(arrayValues(input->decoderMask), expectedMask);
    EXPECT_EQ(input->state.encRetKv.value(0), 0.0);
}

TEST_F(LSEENDFeatureProviderTest, FramesAreNormalisedByTheRunningMeanAcrossChunks) {
    const std::vector<float> audio = streamAudio(0.2);
    provider_.enqueueAudio(std::span<const float>(audio).first(400), std::nullopt, true);
    provider_.enqueueAudio(std::span<const float>(audio).subspan(400), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);
    const LSEENDInput* second = provider_.emitNextChunk();
    ASSERT_NE(second, nullptr);

    // Independently: log10-mel of the stream behind nFFT / 2 zeros, then the cumulative mean.
    const int64_t nMels = metadata_.nMels;
    AudioMelSpectrogram mel(8000, 8, 128, 40, 80, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    std::vector<float> padded(64, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    const AudioMelSpectrogram::FlatResult raw =
        mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    std::vector<double> mean(static_cast<size_t>(nMels), 0.0);
    std::vector<float> normalised;
    for (int frame = 0; frame < raw.melLength; ++frame) {
        for (int64_t m = 0; m < nMels; ++m) {
            const double x = raw.mel[static_cast<size_t>(frame * nMels + m)] * 0.4342945;
            mean[static_cast<size_t>(m)] += (x - mean[static_cast<size_t>(m)]) / (frame + 1);
            normalised.push_back(static_cast<float>(x - mean[static_cast<size_t>(m)]));
        }
    }
    // The second window starts 8 frames after the first, which starts 2 context frames before frame 0.
    const std::vector<float> window = arrayValues(second->melFeatures);
    const int64_t firstFrame = 8 - metadata_.contextSize;
    for (int64_t row = 0; row < metadata_.melFrames(); ++row) {
        for (int64_t m = 0; m < nMels; ++m) {
            ASSERT_NEAR(window[static_cast<size_t>(row * nMels + m)],
                        normalised[static_cast<size_t>((firstFrame + row) * nMels + m)], 1e-4)
                << "row " << row << " band " << m;
        }
    }
}

}  // namespace
}  // namespace tessaro
