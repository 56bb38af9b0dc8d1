/*
 * Tests StreamingChunkQueue's windowing and LSEENDFeatureProvider's emitted chunks, checking the
 * provider against a mel computation done separately from the queues. normalisedFrames computes
 * running-mean-normalised log10-mel frames straight from the whole audio, and expectWindowOfFrames
 * maps each row of an emitted window back to a frame of that result, using zeros before frame 0.
 * The queue tests fix the window size, spacing, popping and refusals for left and right contexts,
 * including right contexts below zero. The provider tests cover the silence drain, warmup frames,
 * reset, snapshot rollback, normalisation across enqueues, and a table of geometries that must
 * either stream identically at any piece size or be refused with an exact message.
 */
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/LSEENDModels.h"

namespace tessaro {
namespace {

using testing::lseend::tinyMetadata;

// Copies into a vector so EXPECT_EQ can compare the contents and print them.
std::vector<float> asVector(std::span<const float> values) { return {values.begin(), values.end()}; }

std::vector<float> arrayValues(const platform::ml::MultiArray& array) {
    std::vector<float> values(static_cast<size_t>(array.count()));
    // Reads each element by flat index and converts it to float, so arrays compare as plain value
    // lists.
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

// Samples for `chunks` audio chunks of the tiny model, a low tone over silence.
std::vector<float> streamAudio(double seconds) {
    return testing::lseend::toneSequence({{0, 0.05}, {testing::lseend::lowToneHz, seconds}});
}

// Independently of the queues: the log10-mel frames of the whole stream behind nFFT / 2 zeros and
// followed by `trailingZeros` zeros, each less the running mean of every frame up to and including it.
std::vector<float> normalisedFrames(const LSEENDMetadata& m, const std::vector<float>& audio, size_t trailingZeros) {
    AudioMelSpectrogram mel(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
                            static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                            AudioMelSpectrogram::LogFloorMode::clamped, true);
    // The nFFT / 2 leading zeros are added here, and the spectrogram is told the audio is
    // pre-padded, so frame k starts k hops into this buffer.
    std::vector<float> padded(static_cast<size_t>(m.nFFT() / 2), 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    padded.resize(padded.size() + trailingZeros, 0.0f);
    const AudioMelSpectrogram::FlatResult raw =
        mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto nMels = static_cast<size_t>(m.nMels);
    std::vector<double> mean(nMels, 0.0);
    std::vector<float> normalised;
    for (size_t frame = 0; frame < static_cast<size_t>(raw.melLength); ++frame) {
        for (size_t band = 0; band < nMels; ++band) {
            // Multiplying by log10(e) turns the natural-log mel values into log10 values.
            const double x = raw.mel[frame * nMels + band] * 0.4342945;
            // An incremental mean, mean_n = mean_{n−1} + (x − mean_{n−1}) / n: values 2 then 4
            // give means 2 then 3, so they normalise to 0 then 1, and the first frame always
            // normalises to 0.
            mean[band] += (x - mean[band]) / static_cast<double>(frame + 1);
            normalised.push_back(static_cast<float>(x - mean[band]));
        }
    }
    return normalised;
}

// Row `row` of window `window` is feature frame window × chunkSize × subsampling − contextSize + row;
// a frame before the first is one of the queue's leading zero rows.
void expectWindowOfFrames(const LSEENDMetadata& m, const std::vector<float>& features, int64_t window,
                          const std::vector<float>& frames) {
    const int64_t nMels = m.nMels;
    for (int64_t row = 0; row < m.melFrames(); ++row) {
        // For example, window 1 of the tiny model starts 8 frames on, less 2 context frames, so
        // its row 0 is frame 6.
        const int64_t frame = window * m.chunkSize * m.subsampling - m.contextSize + row;
        // Fails cleanly if the reference is too short for this window, rather than reading past
        // its end.
        ASSERT_LE((frame + 1) * nMels, static_cast<int64_t>(frames.size())) << "window " << window;
        for (int64_t band = 0; band < nMels; ++band) {
            // Rows before frame 0 must be the queue's leading zeros.
            const float expected = frame < 0 ? 0.0f : frames[static_cast<size_t>(frame * nMels + band)];
            ASSERT_NEAR(features[static_cast<size_t>(row * nMels + band)], expected, 1e-4)
                << "window " << window << " row " << row << " band " << band;
        }
    }
}

TEST(StreamingChunkQueueTest, EmitsChunksWithOverlappingContext) {
    // The arguments are chunk, left context, right context and stride (floats per row); the buffer
    // starts with left-context zeros.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.buffer, (std::vector<float>{0, 0}));
    const std::vector<float> values{1, 2, 3, 4, 5};
    queue.append(values);
    const auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk);
    // A window is 2 context zeros + 4 chunk rows + 1 right-context row = 7 values.
    EXPECT_EQ(asVector(*chunk), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.unreadFloats(), 3);
    // The head moves on by one chunk (4 values), so 3, 4 and 5 stay unread and open the next
    // window.
    EXPECT_EQ(asVector(std::span<const float>(queue.buffer).subspan(static_cast<size_t>(queue.head))),
              (std::vector<float>{3, 4, 5}));
    // Three unread values fall short of the 4 + 1 the next window needs beyond the head.
    EXPECT_FALSE(queue.popNextChunk());

    StreamingChunkQueue batch(4, 0, 3, 1);
    const std::vector<float> eleven(11, 1.0f);
    batch.append(eleven);
    // Windows of 4 + 3 = 7 values, 4 apart: [0, 6] and [4, 10] fit in 11 values, and a third would
    // need 15.
    EXPECT_EQ(batch.readyChunks(), 2);
    const auto all = batch.popAllChunks();
    ASSERT_TRUE(all);
    // popAllChunks returns one contiguous run covering both windows, here all 11 values, and
    // leaves the head at 8.
    EXPECT_EQ(all->size(), 11u);
    EXPECT_EQ(batch.unreadFloats(), 3);

    batch.reset();
    // With no left context, reset leaves nothing in the buffer.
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
    // The first window is the 7 zeros and rows 0–97; each later window starts 100 buffer places
    // on, 7 rows earlier in row numbers, so its first row is 93, 193, 293. A fifth would need rows
    // up to 499.
    EXPECT_EQ(windowEnds, (std::vector<std::pair<float, float>>{{0, 97}, {93, 197}, {193, 297}, {293, 397}}));
}

TEST(StreamingChunkQueueTest, RefusesEmptyWindowsAndPopsNoFurtherThanItHolds) {
    const struct {
        int64_t chunk, left, right, stride;
    } refused[] = {
        {4, 0, -4, 1},  // windows of no rows
        {4, -1, 1, 1},
        {0, 2, 1, 1},
        {4, 2, 1, 0},
    };
    for (const auto& r : refused) {
        const std::string expected =
            "A streaming chunk queue needs a chunk of at least one row of at least one float, a left context of at "
            "least zero rows and windows of at least one row; got chunk " +
            std::to_string(r.chunk) + ", left context " + std::to_string(r.left) + ", right context " +
            std::to_string(r.right) + ", stride " + std::to_string(r.stride);
        const LSEENDError error =
            testing::errorThrownBy<LSEENDError>([&] { StreamingChunkQueue(r.chunk, r.left, r.right, r.stride); });
        EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed);
        EXPECT_EQ(error.what(), expected);
    }

    // No context at all: windows of exactly a chunk, and the read head stops where the rows end.
    StreamingChunkQueue queue(4, 3, -3, 1);
    std::vector<float> rows(9);
    std::iota(rows.begin(), rows.end(), 1.0f);
    queue.append(rows);  // after the three zeros: 12 rows, three windows
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 12u);
    EXPECT_EQ(queue.unreadFloats(), 0);
    EXPECT_FALSE(queue.popNextChunk());
    queue.append(std::vector<float>{10, 11, 12, 13, 14});
    const auto next = queue.popNextChunk();
    ASSERT_TRUE(next);
    // The next window starts where the last run ended and leaves 14 unread.
    EXPECT_EQ(asVector(*next), (std::vector<float>{10, 11, 12, 13}));
    EXPECT_EQ(queue.unreadFloats(), 1);

    // Less than no context, as the feature queue of subsampling 10 without context has: windows of
    // 91 rows, 100 apart. A pop waits for the whole chunk it moves past, not just its window.
    StreamingChunkQueue sparse(100, 0, -9, 1);
    std::vector<float> ninetyFive(95);
    std::iota(ninetyFive.begin(), ninetyFive.end(), 0.0f);
    sparse.append(ninetyFive);
    // 95 rows would fill the 91-row window, but the pop waits for the 100-row chunk it moves past.
    EXPECT_EQ(sparse.readyChunks(), 0);
    EXPECT_FALSE(sparse.popNextChunk());
    EXPECT_FALSE(sparse.popAllChunks());
    std::vector<float> more(205);
    std::iota(more.begin(), more.end(), 95.0f);
    sparse.append(more);  // 300 rows: three chunks
    EXPECT_EQ(sparse.readyChunks(), 3);
    const auto first = sparse.popNextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 91u);
    // The window holds rows 0 to 90; rows 91 to 99 fall between windows.
    EXPECT_EQ(first->back(), 90.0f);
    const auto rest = sparse.popAllChunks();
    ASSERT_TRUE(rest);
    // The run spans 100 to 290 in one piece, including the rows 191–199 that lie between the two
    // windows.
    EXPECT_EQ(rest->size(), 191u);  // windows at 100 and 200, one run
    EXPECT_EQ(rest->front(), 100.0f);
    EXPECT_EQ(sparse.unreadFloats(), 0);
    EXPECT_FALSE(sparse.popNextChunk());
}

class LSEENDFeatureProviderTest : public ::testing::Test {
protected:
    LSEENDMetadata metadata_ = tinyMetadata();
    // Declared after metadata_, so the provider is constructed from metadata that is already set.
    LSEENDFeatureProvider provider_{metadata_};
};

TEST_F(LSEENDFeatureProviderTest, ShortAudioWaitsForTheSilenceDrain) {
    const std::vector<float> empty;
    // Empty audio queues nothing, so no chunk can be emitted.
    provider_.enqueueAudio(empty, 16000.0, true);
    EXPECT_EQ(provider_.emitNextChunk(), nullptr);

    // 0.07 s of audio is too little for the first chunk on its own.
    provider_.enqueueAudio(streamAudio(0.02), std::nullopt, true);
    EXPECT_EQ(provider_.readyChunks(), 0);
    EXPECT_EQ(provider_.emitNextChunk(), nullptr);

    // The silence drain pads past the audio's end, so the first chunk becomes ready.
    provider_.drainRightContextWithSilence(true);
    EXPECT_GT(provider_.readyChunks(), 0);
    const LSEENDInput* first = provider_.emitNextChunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->warmupFrames, metadata_.convDelay);
    // The mask zeroes the first frame, the single warmup frame, and keeps the other three.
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
    // Only the first chunk carries warmup; later chunks carry none.
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 0);
    // The model's carried state goes back to zero too.
    LSEENDInput* input = nullptr;
    provider_.enqueueAudio(streamAudio(0.3), std::nullopt, false);
    ASSERT_NE(input = provider_.emitNextChunk(), nullptr);
    // Fills the state of an emitted input with 4s, so the check after reset shows the provider
    // zeroes that same state object.
    input->state.forEachTensor([](const char*, platform::ml::MultiArray& tensor) { tensor.fill(4.0); });
    provider_.reset();
    input->state.forEachTensor([](const char* name, const platform::ml::MultiArray& tensor) {
        EXPECT_EQ(arrayValues(tensor), std::vector<float>(static_cast<size_t>(tensor.count()), 0.0f)) << name;
    });
    provider_.enqueueAudio(streamAudio(0.3), std::nullopt, false);
    // After reset the stream starts again: the warmup sequence repeats exactly.
    EXPECT_EQ(warmups(), first);
}

TEST_F(LSEENDFeatureProviderTest, RollbackReproducesTheNextChunk) {
    provider_.enqueueAudio(streamAudio(0.1), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);
    // Taken after the first chunk is emitted, before any state is changed.
    LSEENDFeatureProvider::Snapshot snapshot = provider_.takeSnapshot();

    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    LSEENDInput* input = provider_.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const std::vector<float> expectedFeatures = arrayValues(input->melFeatures);
    const std::vector<float> expectedMask = arrayValues(input->decoderMask);
    input->state.encRetKv.fill(9.0);  // as a prediction would change it
    // One more chunk goes out, so the rollback has to undo more than the chunk recorded above.
    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);

    provider_.rollback(std::move(snapshot), false);
    provider_.enqueueAudio(streamAudio(0.2), std::nullopt, true);
    input = provider_.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // After rollback, re-feeding the same audio must give the same features and mask, and the
    // state must be back to the snapshot's zeros.
    EXPECT_EQ(arrayValues(input->melFeatures), expectedFeatures);
    EXPECT_EQ(arrayValues(input->decoderMask), expectedMask);
    EXPECT_EQ(input->state.encRetKv.value(0), 0.0);
}

TEST_F(LSEENDFeatureProviderTest, FramesAreNormalisedByTheRunningMeanAcrossChunks) {
    const std::vector<float> audio = streamAudio(0.2);
    // Enqueueing in two parts, split at sample 400, must keep the running mean going across the
    // calls.
    provider_.enqueueAudio(std::span<const float>(audio).first(400), std::nullopt, true);
    provider_.enqueueAudio(std::span<const float>(audio).subspan(400), std::nullopt, true);
    ASSERT_NE(provider_.emitNextChunk(), nullptr);
    const LSEENDInput* second = provider_.emitNextChunk();
    ASSERT_NE(second, nullptr);
    // The second window starts 8 frames after the first, which starts 2 context frames before frame 0.
    expectWindowOfFrames(metadata_, arrayValues(second->melFeatures), 1, normalisedFrames(metadata_, audio, 0));
}

// Whatever geometry the provider accepts, streamed in ten-sample pieces and drained, gives exactly
// the windows the independent computation gives. A hop past the FFT size would leave the audio
// queue less than no context (each chunk ending before the next one starts) and is refused; the
// feature queue, given only whole chunks, may have less than no context.
TEST(LSEENDFeatureProviderGeometryTest, GeometriesWhoseQueuesKeepContextStreamAndTheRestAreRefused) {
    const auto geometry = [](int64_t hopLength, int64_t winLength, int64_t subsampling, int64_t contextSize) {
        LSEENDMetadata m = tinyMetadata();
        m.hopLength = hopLength;
        m.winLength = winLength;
        m.subsampling = subsampling;
        m.contextSize = contextSize;
        return m;
    };
    LSEENDMetadata oneFrameChunks = geometry(1000, 2, 1, 0);
    oneFrameChunks.chunkSize = 1;
    const struct {
        const char* name;
        LSEENDMetadata metadata;
        // The error text expected on refusal; null means the geometry must be accepted.
        const char* error;  // null: accepted
    } cases[] = {
        {"hop 40 of FFT 128", geometry(40, 80, 2, 2), nullptr},
        {"hop 100, past half the FFT", geometry(100, 80, 2, 2), nullptr},
        {"hop 128, the FFT size", geometry(128, 80, 2, 2), nullptr},
        {"hop 129, past the FFT", geometry(129, 80, 2, 2),
         "LS-EEND metadata field hopLength (129) must lie in 1...128, the FFT size of winLength 80"},
        {"hop 918 of FFT 512", geometry(918, 400, 2, 2),
         "LS-EEND metadata field hopLength (918) must lie in 1...512, the FFT size of winLength 400"},
        {"hop 1000 of FFT 2, one-frame chunks without context", oneFrameChunks,
         "LS-EEND metadata field hopLength (1000) must lie in 1...2, the FFT size of winLength 2"},
        {"feature context 1 of subsampling 3, windows of one chunk", geometry(40, 80, 3, 1), nullptr},
        {"feature context 0 of subsampling 2", geometry(40, 80, 2, 0), nullptr},
        {"feature context 0 of subsampling 10", geometry(40, 80, 10, 0), nullptr},
        {"feature context 4 of subsampling 10", geometry(40, 80, 10, 4), nullptr},
    };
    const std::vector<float> audio = streamAudio(0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call builds a new provider, emits all ready chunks after every piece, then drains
        // and emits the rest.
        const auto stream = [&](size_t pieceSamples) {
            LSEENDFeatureProvider provider(c.metadata);
            std::vector<std::vector<float>> windows;
            const auto emitAll = [&] {
                while (const LSEENDInput* input = provider.emitNextChunk()) {
                    windows.push_back(arrayValues(input->melFeatures));
                }
            };
            for (size_t offset = 0; offset < audio.size(); offset += pieceSamples) {
                const size_t count = std::min(pieceSamples, audio.size() - offset);
                provider.enqueueAudio(std::span<const float>(audio).subspan(offset, count), std::nullopt, true);
                emitAll();
            }
            provider.drainRightContextWithSilence(true);
            emitAll();
            return windows;
        };
        std::vector<std::vector<float>> windows;
        try {
            windows = stream(10);
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Case::initializationFailed);
            // A case that should be accepted but throws is compared with "(accepted)", so the
            // failure prints the actual message.
            EXPECT_STREQ(error.what(), c.error ? c.error : "(accepted)");
            continue;
        }
        EXPECT_EQ(c.error, nullptr) << "accepted";
        // Ten-sample pieces must give exactly the windows that one piece holding all the audio
        // gives.
        EXPECT_EQ(windows, stream(audio.size()));

        const LSEENDMetadata& m = c.metadata;
        // Enough trailing zeros for every frame of the silence drain and the padding after it.
        const auto chunkSamples = static_cast<size_t>(m.chunkSize * m.subsampling * m.hopLength);
        const std::vector<float> frames =
            normalisedFrames(m, audio, static_cast<size_t>(m.flushSampleCount()) + chunkSamples);
        for (size_t window = 0; window < windows.size(); ++window) {
            expectWindowOfFrames(m, windows[window], static_cast<int64_t>(window), frames);
        }
        // The drain carries the chunks on to within one chunk of the audio's last frame.
        const auto chunkFrames = static_cast<size_t>(m.chunkSize * m.subsampling);
        const auto hopSamples = static_cast<size_t>(m.hopLength);
        // Audio frames rounded up by hop: for example, 1000 samples at hop 40 is 25 frames.
        const size_t audioFrames = (audio.size() + hopSamples - 1) / hopSamples;
        // With 8-frame chunks, 2 windows give (2 + 1) × 8 = 24 < 25 and fail, while 3 give 32 and
        // pass.
        EXPECT_GE((windows.size() + 1) * chunkFrames, audioFrames);
    }
}

}  // namespace
}  // namespace tessaro
