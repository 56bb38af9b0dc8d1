/*
 * Runs AsrManager's chunked long-audio path against a synthetic model backend. Scripted audio
 * places known tokens at chosen frames, and each test checks where those tokens land on the
 * recording's time line, how progress is reported, how chunks are scheduled over the worker pool,
 * how cancellation and model failures end a transcription, and that disk-backed file input leaves
 * no temporary sample files. Each test writes a model set under its own temporary home through
 * loadedManager. SetUp clears the backend's recorded calls, so call-order checks see only the
 * current test's predictions.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/ml/ModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using testing::LogCapture;
using testing::SyntheticBackend;
using testing::TemporaryHome;

// One token expected in a result: its id and its start time in seconds on the whole recording.
struct ExpectedToken {
    int tokenId;
    double startTime;
};

// Compares a result's token timings with the expected list, in order. A missing timing list or a
// length mismatch stops only this helper, because the ASSERTs return from it and not from the
// test. The transcript is printed to help read a count mismatch, and start times must agree within
// 1e-9 s.
void expectTokens(const ASRResult& result, const std::vector<ExpectedToken>& expected) {
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), expected.size()) << result.text;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*result.tokenTimings)[i].tokenId, expected[i].tokenId) << i;
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, expected[i].startTime, 1e-9) << i;
    }
}

// Counts entries directly in the folder, not in its subfolders, whose names begin with the
// streaming prefix. Tests expect zero after every disk-backed transcription, whether it returned
// or threw.
size_t temporarySampleFiles(const fs::path& folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("tessaro-streaming-")) ++count;
    }
    return count;
}

class LongAudioTest : public ::testing::Test {
protected:
    // Cleared here so that recordedCalls() later in a test holds only that test's predictions.
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    // Writes an int8 v2 model set into the same folder on every call, with any per-bundle test
    // parameters from options, then builds a manager over it with the given config.
    std::shared_ptr<AsrManager> loadedManager(const parakeet::BundleOptions& options = {},
                                              const ASRConfig& config = ASRConfig::defaultConfig()) {
        const fs::path folder = home.root() / "models" / "v2";
        parakeet::writeParakeetModelSet(folder, AsrModelVersion::v2, ParakeetEncoderPrecision::int8, options);
        return AsrManager::create(config, parakeet::openParakeetModelSet(folder, AsrModelVersion::v2));
    }

    TemporaryHome home;
};

TEST_F(LongAudioTest, TokensLandAtTheirPlaceOnTheRecordingsTimeLine) {
    auto manager = loadedManager();
    // Frame 170 lies in the overlap of the first two chunks, frame 360 only in the third, and
    // frame 390 is the last frame of the recording (the last chunk's final frame of new audio).
    const size_t samples = 500000;
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager->transcribe(
        parakeet::scriptedAudio(samples, {{10, 10, 1}, {170, 11, 1}, {360, 8, 1}, {390, 9, 1}}), state);
    EXPECT_EQ(result.text, "hello world dog.");
    // Expected start times are the scripted frame index times 0.08 s, so frame 170 starts at 13.6
    // s whichever chunk decoded it.
    expectTokens(result, {{10, 10 * 0.08}, {11, 170 * 0.08}, {8, 360 * 0.08}, {9, 390 * 0.08}});
    // 500000 samples at 16 kHz give 31.25 s.
    EXPECT_DOUBLE_EQ(result.duration, 500000.0 / 16000.0);
    // Every scripted token here carries 1 as its third value, so the expected confidence is the
    // joint probability computed for 1.
    EXPECT_FLOAT_EQ(result.confidence, parakeet::jointProbability(1));
}

TEST_F(LongAudioTest, ShortestChunkedRecordingDecodesItsLastFrame) {
    auto manager = loadedManager();
    auto stream = manager->transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    // Sample 240000 is the middle of frame 187, the second chunk's last frame of new audio.
    const ASRResult result = manager->transcribe(parakeet::scriptedAudio(240001, {{187, 3, 1}}), state);
    expectTokens(result, {{3, 187 * 0.08}});
    // Two chunks give three progress values: 0 at the start, 238080 / 240001 once the first
    // chunk's 238080 samples are done, and exactly 1 at the end.
    const auto progress = testing::readAll(stream);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], 0.0);
    EXPECT_DOUBLE_EQ(progress[1], 238080.0 / 240001.0);
    EXPECT_EQ(progress[2], 1.0);
}

TEST_F(LongAudioTest, PoolOfFourWithProgressAndOutOfOrderChunks) {
    // Five chunks on four workers. The first chunk (frame 1 scripted "the") is held until the fifth
    // has begun, which it can only once a later chunk has finished and freed its worker: the
    // chunks finish out of order, and the merge must still follow the recording.
    const int firstChunkCode = parakeet::scriptCode(0, 1);
    parakeet::BundleOptions options;
    // The hold count is taken relative to the preprocessor calls already started, so it means five
    // more calls, one per chunk of this recording.
    options.bundleParameters["Preprocessor.mlmodelc"] = {
        {"record", true},
        {"holdWhenFrame1Code", firstChunkCode},
        {"holdUntilCallsStarted", parakeet::preprocessorCallsStarted() + 5}};
    options.bundleParameters["Encoder.mlmodelc"] = {{"record", true}};
    auto manager = loadedManager(options);
    auto stream = manager->transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    LogCapture capture;
    const ASRResult result = manager->transcribe(
        parakeet::scriptedAudio(1'000'000,
                                {{1, 0, 1}, {100, 1, 1}, {300, 2, 1}, {500, 3, 1}, {700, 4, 1}, {770, 5, 1}}),
        state);
    EXPECT_EQ(result.text, "the quick brown fox jumps");
    // The log must name a pool of four exactly once for the whole transcription.
    EXPECT_EQ(capture.entriesContaining("ChunkProcessor using worker pool of size 4").size(), 1u);

    // In call order: the first chunk's encoder ran only after all five chunks had begun.
    const auto calls = SyntheticBackend::install().recordedCalls();
    std::vector<std::string> order;
    for (const auto& call : calls) {
        // An encoder call belongs to the first chunk when its mel value at {0, 0, 1}, rounded to
        // an integer, equals that chunk's code; rounding absorbs float error.
        const bool isFirstChunk =
            call.model == "Encoder" &&
            std::lround(call.inputs.featureValue("mel")->multiArrayValue()->value({0, 0, 1})) == firstChunkCode;
        order.push_back(isFirstChunk ? "first chunk's encoder" : call.model);
    }
    // Five preprocessor calls, one per chunk. Only four calls count as "Encoder", because the
    // first chunk's encoder call is renamed in the order list.
    EXPECT_EQ(std::count(order.begin(), order.end(), "Preprocessor"), 5);
    EXPECT_EQ(std::count(order.begin(), order.end(), "Encoder"), 4);
    const auto firstChunkEncoder = std::find(order.begin(), order.end(), "first chunk's encoder");
    ASSERT_NE(firstChunkEncoder, order.end());
    // All five preprocessor calls come before the first chunk's encoder call, so that chunk
    // finished after a later one had freed a worker.
    EXPECT_EQ(std::count(order.begin(), firstChunkEncoder, "Preprocessor"), 5);

    const auto progress = testing::readAll(stream);
    // One value at the start, then one as each chunk's audio ends at 238080, 444160, 650240 and
    // 856320 of the 1000000 samples (steps of 206080), then exactly 1.0. The chunks finish out of
    // order, yet the values still rise in recording order.
    const std::vector<double> expected = {0.0, 0.23808, 0.44416, 0.65024, 0.85632, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12) << i;
}

TEST_F(LongAudioTest, CancellationStopsEveryChunkInFlight) {
    parakeet::BundleOptions options;
    options.bundleParameters["Preprocessor.mlmodelc"] = {{"waitForCancellation", true}, {"record", true}};
    options.bundleParameters["JointDecision.mlmodelc"] = {{"record", true}};
    auto manager = loadedManager(options);
    // Preprocessor calls are counted across the backend, so the wait below is relative to the
    // count before this transcription.
    const int callsBefore = parakeet::preprocessorCallsStarted();

    platform::concurrency::CancellationScope scope;
    std::exception_ptr failure;
    // transcribe blocks, so it runs on its own thread while this one waits for the chunks and
    // cancels. Any exception is carried back through failure.
    std::thread caller([&] {
        try {
            auto state = TdtDecoderState::make(2);
            scope.run([&] { manager->transcribe(std::vector<float>(1'000'000, 0.0f), state); });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Four chunks are in flight, one per worker, each waiting in its preprocessor (which gives up
    // at the deadline, so the caller always ends).
    const bool allInFlight = parakeet::waitForPreprocessorCalls(callsBefore + 4, testing::eventDeadline);
    scope.cancel();
    // Joined before the ASSERT below. An early return would destroy a joinable std::thread, and
    // that terminates the program.
    caller.join();
    ASSERT_TRUE(allInFlight) << "four chunks never were in flight at once";
    // The caller's failure must be a CancellationError.
    testing::errorThrownBy<platform::concurrency::CancellationError>([&] {
        if (failure) std::rethrow_exception(failure);
    });
    // Exactly four preprocessor calls and no JointDecision call: the fifth chunk never started,
    // and no chunk got as far as the JointDecision model.
    EXPECT_EQ(SyntheticBackend::install().recordedCalls("Preprocessor").size(), 4u);
    EXPECT_TRUE(SyntheticBackend::install().recordedCalls("JointDecision").empty());
}

TEST_F(LongAudioTest, LongFileGoesThroughATemporaryRawFile) {
    auto manager = loadedManager();
    const fs::path wav = home.root() / "long.wav";
    // 40 s at 44.1 kHz: an estimated 640000 samples at 16 kHz, above the 480000 threshold.
    const std::vector<parakeet::ScriptedToken> tokens = {{20, 10, 1}, {200, 11, 1}, {480, 8, 1}};
    // Frame 480 is at 38.4 s. That is inside this 40 s file but past the end of the 30 s file
    // below.
    testing::writeWavFile(wav, parakeet::scriptedAudio(40 * 44100, tokens, 44100.0), 44100, 1,
                          testing::WavEncoding::pcm16);
    auto stream = manager->transcriptionProgressStream();
    auto state = TdtDecoderState::make(2);
    LogCapture capture;
    // The input is given by path, so the manager itself decides from the estimated sample count to
    // stream it through a temporary raw file.
    const ASRResult result = manager->transcribe(wav, state);
    expectTokens(result, {{10, 20 * 0.08}, {11, 200 * 0.08}, {8, 480 * 0.08}});
    EXPECT_NEAR(result.duration, 40.0, 1e-9);
    EXPECT_EQ(capture.entriesContaining("Streaming audio total samples=640000").size(), 1u);
    // The temporary raw file is gone once transcription returns.
    EXPECT_EQ(temporarySampleFiles(home.temporary()), 0u);
    EXPECT_EQ(testing::readAll(stream).back(), 1.0);

    // The same file read into memory when streaming is off.
    ASRConfig inMemory = ASRConfig::defaultConfig();
    inMemory.streamingEnabled = false;
    auto memoryManager = loadedManager({}, inMemory);
    // The decoder state is reset before each further transcription reuses it.
    state.reset();
    LogCapture inMemoryCapture;
    expectTokens(memoryManager->transcribe(wav, state), {{10, 20 * 0.08}, {11, 200 * 0.08}, {8, 480 * 0.08}});
    EXPECT_TRUE(inMemoryCapture.entriesContaining("Streaming audio").empty());

    // 30 s at 48 kHz estimates exactly 480000 samples: not above the threshold, so into memory.
    const fs::path atThreshold = home.root() / "threshold.wav";
    testing::writeWavFile(atThreshold, parakeet::scriptedAudio(30 * 48000, tokens, 48000.0), 48000, 1,
                          testing::WavEncoding::pcm16);
    state.reset();
    LogCapture thresholdCapture;
    // Only two tokens are expected, because frame 480 (38.4 s) lies beyond this file's 30 s.
    expectTokens(manager->transcribe(atThreshold, state), {{10, 20 * 0.08}, {11, 200 * 0.08}});
    EXPECT_TRUE(thresholdCapture.entriesContaining("Streaming audio").empty());
}

TEST_F(LongAudioTest, TemporaryFileIsRemovedAfterFailures) {
    const fs::path shortWav = home.root() / "short.wav";
    // 3200 samples at 16 kHz are 0.2 s. The disk-backed path rejects them as invalid audio data
    // and still leaves no temporary file.
    testing::writeWavFile(shortWav, std::vector<float>(3200, 0.0f), 16000, 1, testing::WavEncoding::pcm16);
    auto manager = loadedManager();
    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager->transcribeDiskBacked(shortWav, state); }).kind(),
              ASRError::Case::invalidAudioData);
    EXPECT_EQ(temporarySampleFiles(home.temporary()), 0u);

    parakeet::BundleOptions failing;
    // The ModelError text must end with the bundle name and this message.
    failing.bundleParameters["Encoder.mlmodelc"] = {{"failPrediction", "encoder broke"}};
    // A second manager over the rewritten model set, whose encoder fails; the same decoder state
    // is reused.
    auto broken = loadedManager(failing);
    const fs::path wav = home.root() / "speech.wav";
    testing::writeWavFile(wav, std::vector<float>(32000, 0.0f), 16000, 1, testing::WavEncoding::pcm16);
    EXPECT_THAT(
        testing::errorThrownBy<platform::ml::ModelError>([&] { broken->transcribeDiskBacked(wav, state); }).what(),
        ::testing::EndsWith("Encoder.mlmodelc failed: encoder broke"));
    EXPECT_EQ(temporarySampleFiles(home.temporary()), 0u);
}

TEST_F(LongAudioTest, FailedChunkedTranscriptionFailsItsProgressStream) {
    parakeet::BundleOptions failing;
    failing.bundleParameters["Encoder.mlmodelc"] = {{"failPrediction", "encoder broke"}};
    auto manager = loadedManager(failing);
    const fs::path wav = home.root() / "long.wav";
    // 300000 samples (18.75 s) are more than the first chunk's 238080, so both entry points go
    // through chunking.
    testing::writeWavFile(wav, std::vector<float>(300'000, 0.0f), 16000, 1, testing::WavEncoding::pcm16);
    // The same failing transcription through two entry points: samples in memory, or a WAV file
    // read from disk.
    const struct {
        const char* name;
        std::function<void(TdtDecoderState&)> transcribe;
    } cases[] = {
        {"samples", [&](TdtDecoderState& state) { manager->transcribe(std::vector<float>(300'000, 0.0f), state); }},
        {"disk-backed file", [&](TdtDecoderState& state) { manager->transcribeDiskBacked(wav, state); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stream and state per case, so each case reads only its own progress.
        auto stream = manager->transcriptionProgressStream();
        auto state = TdtDecoderState::make(2);
        const auto error = testing::errorThrownBy<platform::ml::ModelError>([&] { c.transcribe(state); });
        // The stream ends with the transcription's own error, without reaching 1.0.
        const auto read = testing::readStream(stream);
        ASSERT_FALSE(read.elements.empty());
        EXPECT_EQ(read.elements.front(), 0.0);
        EXPECT_EQ(std::count(read.elements.begin(), read.elements.end(), 1.0), 0);
        ASSERT_TRUE(read.error);
        // The stream's error must carry the same message as the exception the call threw.
        EXPECT_STREQ(
            testing::errorThrownBy<platform::ml::ModelError>([&] { std::rethrow_exception(read.error); }).what(),
            error.what());
    }
    // The disk-backed case removed its temporary file even though the encoder failed.
    EXPECT_EQ(temporarySampleFiles(home.temporary()), 0u);
}

TEST_F(LongAudioTest, EveryWindowHoldsItsChunkThenSilence) {
    // One worker reads all three chunks into its one window; the last chunk is the shortest, so
    // anything left of the chunk before it would show after its samples.
    parakeet::BundleOptions options;
    options.bundleParameters["Preprocessor.mlmodelc"] = {{"record", true}};
    ASRConfig oneWorker = ASRConfig::defaultConfig();
    // One worker, so every chunk goes through the same window.
    oneWorker.parallelChunkConcurrency = 1;
    auto manager = loadedManager(options, oneWorker);
    std::vector<float> samples(500000);
    // A ramp repeating every 997 samples, so each value depends on its position and a misplaced
    // read shows.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 997) * 1e-4f;
    auto state = TdtDecoderState::make(2);
    manager->transcribe(samples, state);

    struct Read {
        size_t start;
        size_t count;
    };
    // Start and length of each chunk's read. Consecutive reads overlap by 33280 samples (238080 -
    // 204800 and 444160 - 410880), and the third read ends at 500000.
    const Read reads[] = {{0, 238080}, {204800, 239360}, {410880, 89120}};
    const auto calls = SyntheticBackend::install().recordedCalls("Preprocessor");
    ASSERT_EQ(calls.size(), std::size(reads));
    for (size_t k = 0; k < calls.size(); ++k) {
        const auto audio = *calls[k].inputs.featureValue("audio_signal")->multiArrayValue();
        ASSERT_EQ(audio.shape(), (std::vector<int64_t>{1, 240000}));
        // Each window holds 240000 samples: the chunk's samples first and zeros after them.
        std::vector<float> expected(240000, 0.0f);
        std::copy_n(samples.begin() + static_cast<ptrdiff_t>(reads[k].start), reads[k].count, expected.begin());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), audio.data<float>())) << "chunk " << k;
        // audio_length carries the chunk's real sample count, not the padded window size.
        EXPECT_EQ(calls[k].inputs.featureValue("audio_length")->multiArrayValue()->value(0),
                  static_cast<double>(reads[k].count));
    }
}

TEST_F(LongAudioTest, EveryTokenOfANonPeriodicScriptSurvivesTheChunkSeams) {
    // A token every fourth frame over 50 s (four chunks, three seams; none in the last second,
    // which the last chunk's flush handles), its id never one of the five before it, so no token
    // has a namesake within the merge's matching tolerance (1 s).
    std::vector<parakeet::ScriptedToken> tokens;
    std::vector<ExpectedToken> expected;
    // A fixed-seed linear congruential generator, so the script is the same on every run.
    uint32_t random = 12345;
    // Frames 3, 7, ..., 611 give 153 tokens. The last is at 48.88 s, before the final second of
    // the 50 s recording.
    for (int frame = 3; frame < 612; frame += 4) {
        int id = 0;
        // Redraws until the id differs from the ids of the last five tokens; std::min covers the
        // start, when fewer than five exist.
        do {
            // One generator step; the upper 16 bits modulo 12 give ids 0 to 11.
            random = random * 1664525u + 1013904223u;
            id = static_cast<int>((random >> 16) % 12);
        } while (std::any_of(tokens.end() - std::min<ptrdiff_t>(5, static_cast<ptrdiff_t>(tokens.size())),
                             tokens.end(), [id](const auto& token) { return token.tokenId == id; }));
        // The third field cycles through 1, 2 and 3 with the frame.
        tokens.push_back({frame, id, 1 + frame % 3});
        expected.push_back({id, frame * 0.08});
    }
    auto manager = loadedManager();
    auto state = TdtDecoderState::make(2);
    // 800000 samples at 16 kHz are 50 s.
    expectTokens(manager->transcribe(parakeet::scriptedAudio(800000, tokens), state), expected);
}

}  // namespace
}  // namespace tessaro
