/*
 * Exercises StreamingEouAsrManager end to end on a synthetic backend: models are written to a
 * fresh folder per case, loaded, and fed constant 16 kHz mono audio. The recorded encoder and
 * decoder calls show which chunks were encoded, and with what caches and inputs. The synthetic
 * encoder reads a chunk's number from cache_last_channel_len, so the number rises only when a
 * chunk's new caches are kept. Scripts of tokens per chunk and frame drive the partial transcript
 * and the end-of-utterance debounce, and words come back as "w" followed by the token id.
 * Buffering, finish, reset, cleanup, silence, re-entrant callbacks, retries, debug features and
 * downloads are covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/HeldModelCall.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/streaming/EouBundles.h"

namespace tessaro {
namespace {

namespace eou = testing::eou;
using platform::ml::MultiArray;

// Every recorded call of the streaming encoder since the last clear, in call order.
std::vector<testing::SyntheticBackend::RecordedCall> eouEncoderCalls() {
    return testing::SyntheticBackend::install().recordedCalls("streaming_encoder");
}

// Reads a named array input of a recorded call; the input must be present and hold an array.
MultiArray eouRecordedInput(const testing::SyntheticBackend::RecordedCall& call, const std::string& name) {
    return call.inputs.featureValue(name)->multiArrayValue().value();
}

// The chunk number each encoder call was given, as the synthetic encoder reads it.
std::vector<int64_t> eouEncodedChunkNumbers() {
    std::vector<int64_t> numbers;
    for (const auto& call : eouEncoderCalls()) {
        // A retried chunk repeats its number, since the failed attempt's caches were not kept.
        numbers.push_back(static_cast<int64_t>(eouRecordedInput(call, "cache_last_channel_len").value(0)));
    }
    return numbers;
}

bool isEouAllZero(const MultiArray& array) {
    const auto values = testing::multiArrayValues(array);
    return std::all_of(values.begin(), values.end(), [](double v) { return v == 0; });
}

// A 16 kHz mono buffer of the constant 0.1, so sample counts map to time at 16 samples per
// millisecond.
platform::audio::PCMBuffer eouMonoBuffer(size_t sampleCount) {
    return testing::makePCMBuffer(platform::audio::AudioFormat::standard(16000, 1).value(),
                                  {std::vector<float>(sampleCount, 0.1f)});
}

class StreamingEouAsrManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<StreamingEouAsrManager> makeLoaded(const eou::EouBundleOptions& options,
                                                       int64_t debounceMs = 1280, bool debugFeatures = false) {
        // Each call gets its own numbered folder, starting at "0", which the cleanup test loads
        // again.
        const auto folder = home_.root() / "models" / std::to_string(folderCount_++);
        eou::writeEouModelFolder(folder, options);
        auto manager = std::make_unique<StreamingEouAsrManager>(platform::ml::ModelConfiguration{}, options.chunkSize,
                                                                debounceMs, debugFeatures);
        manager->loadModelsFrom(folder);
        // Calls made while loading are cleared, so each test sees only the calls its own audio
        // causes.
        testing::SyntheticBackend::install().clearRecordedCalls();
        return manager;
    }
    // Samples that make `chunks` chunks of the chunk size and leave the overlap behind.
    static size_t samplesForChunks(StreamingChunkSize size, int64_t chunks) {
        // For ms160, 2560 + (2 − 1) × 1280 = 3840 samples make exactly two chunks.
        return static_cast<size_t>(size.chunkSamples() + (chunks - 1) * size.shiftSamples());
    }
    testing::TemporaryHome home_;
    int folderCount_ = 0;
};

TEST_F(StreamingEouAsrManagerTest, DecodesWholeChunksAndKeepsTheRest) {
    struct Case {
        StreamingChunkSize size;
        size_t samples;
        std::vector<int64_t> chunks;
        size_t left;
    };
    // For ms160 a chunk is 2560 samples and the window moves 1280. So 2559 samples encode nothing,
    // 2560 encode one chunk and keep 1280 of overlap, and 5120 encode chunks at 0, 1280 and 2560.
    // For ms320 a chunk is 10080 samples moving 5120, which leaves 10080 − 5120 = 4960. For ms1280
    // two chunks use all 40960, so that size keeps no overlap.
    const std::vector<Case> cases = {
        {StreamingChunkSize::ms160, 2559, {}, 2559},
        {StreamingChunkSize::ms160, 2560, {0}, 1280},
        {StreamingChunkSize::ms160, 5120, {0, 1, 2}, 1280},
        {StreamingChunkSize::ms320, 10080, {0}, 4960},
        {StreamingChunkSize::ms1280, 40960, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        auto manager = makeLoaded({.chunkSize = c.size});
        manager->appendAudio(eouMonoBuffer(c.samples));
        manager->processBufferedAudio();
        EXPECT_EQ(eouEncodedChunkNumbers(), c.chunks) << c.samples;
        EXPECT_EQ(manager->bufferedSampleCount(), c.left) << c.samples;
        for (const auto& call : eouEncoderCalls()) {
            // Whatever the size, each encoder call gets 128 mel bins by the size's melFrames, and
            // audio_length names that same frame count.
            EXPECT_EQ(eouRecordedInput(call, "audio_signal").shape(), (std::vector<int64_t>{1, 128, c.size.melFrames()}));
            EXPECT_EQ(eouRecordedInput(call, "audio_length").value(0), c.size.melFrames());
        }
    }
}

TEST_F(StreamingEouAsrManagerTest, PartialCallbackGetsTheWholeRunningTranscript) {
    // Chunk 0 frame 0 emits 3 and chunk 1 frame 1 emits 4. The 5120 samples make three chunks, and
    // the third emits nothing, so it brings no callback.
    auto manager = makeLoaded({.script = {{0, 0, {3}}, {1, 1, {4}}}});
    std::vector<std::string> partials;
    std::vector<std::string> readBack;
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        partials.push_back(text);
        // The text read back must equal the text passed, so the transcript is already updated when
        // the callback runs.
        readBack.push_back(manager->getPartialTranscript());  // answerable from inside the callback
    });
    EXPECT_EQ(manager->process(eouMonoBuffer(2560 + 1280 + 1280)), "");
    EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3 w4"}));  // chunk 2 added nothing
    EXPECT_EQ(readBack, partials);
    EXPECT_EQ(manager->getPartialTranscript(), "w3 w4");
}

TEST_F(StreamingEouAsrManagerTest, NamesTheLongChunkOfTheMiddleSize) {
    testing::LogCapture log;
    const StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280, false);
    // The ms320 size is named by its 630 ms chunk, which is 10080 samples at 16 kHz. The name is
    // used both in the display name and in the log written at construction.
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_FALSE(log.entriesContaining("Initialized with chunk size: 630ms, EOU debounce: 1280ms").empty());
}

TEST_F(StreamingEouAsrManagerTest, FinishDecodesEverythingBufferedOnce) {
    struct Case {
        size_t samples;
        size_t chunks;
    };
    // 40000 samples: 30 whole chunks, then 1600 samples padded to one more.
    for (const Case c : {Case{100, 1}, Case{40000, 31}}) {
        std::vector<eou::JointScriptEntry> script;
        // Chunk n emits token n for up to 40 chunks, so the finished text lists one word per chunk
        // encoded.
        for (int64_t n = 0; n < 40; ++n) script.push_back({n, 0, {n}});
        auto manager = makeLoaded({.script = script});
        manager->appendAudio(eouMonoBuffer(c.samples));
        // Chunks 0 to chunks − 1 are expected in order, each exactly once.
        std::vector<int64_t> expected(c.chunks);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(manager->finish(), eou::eouWords(expected)) << c.samples;
        EXPECT_EQ(eouEncodedChunkNumbers(), expected) << c.samples;
        // finish consumes every buffered sample, overlap included.
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_EQ(manager->finish(), "") << "a second finish has nothing new";
    }
    // The padded last chunk of 100 samples: its mel frames are those of 100 samples and 2460 zeros.
    auto manager = makeLoaded({});
    manager->appendAudio(eouMonoBuffer(100));
    manager->finish();
    ASSERT_EQ(eouEncoderCalls().size(), 1u);
    // 17 is the full frame count of an ms160 chunk, as in the 128 × 17 of the debug-feature test,
    // so the padded chunk is encoded as a whole one.
    EXPECT_EQ(eouRecordedInput(eouEncoderCalls()[0], "audio_length").value(0), 17);
}

TEST_F(StreamingEouAsrManagerTest, FinishBeforeLoading) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    // With nothing buffered, finish returns empty text without needing models.
    EXPECT_EQ(manager.finish(), "");
    // 0.01 s at 16 kHz is 160 samples.
    manager.injectSilence(0.01);
    const auto error = testing::errorThrownBy<ASRError>([&] { manager.finish(); });
    // Once audio is buffered, the missing models are reported as notInitialized, and the 160
    // samples stay buffered.
    EXPECT_EQ(error.kind(), ASRError::Case::notInitialized);
    EXPECT_EQ(manager.bufferedSampleCount(), 160u);
}

TEST_F(StreamingEouAsrManagerTest, CleanupReleasesTheModelsAndKeepsTheCallbacks) {
    auto manager = makeLoaded({.script = {{0, 0, {3}}}});
    int partials = 0;
    manager->setPartialCallback([&](const std::string&) { ++partials; });
    // cleanup drops the models but keeps the buffer and the callbacks, so audio appended after it
    // waits for a reload.
    manager->cleanup();
    manager->appendAudio(eouMonoBuffer(2560));
    const auto error = testing::errorThrownBy<ASRError>([&] { manager->processBufferedAudio(); });
    EXPECT_EQ(error.description(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_EQ(manager->bufferedSampleCount(), 2560u);
    EXPECT_TRUE(eouEncoderCalls().empty());

    // Folder "0" is the one makeLoaded wrote, so the same script returns. The buffer now holds
    // 5120 samples, or three chunks, of which only chunk 0 emits; the callback set before cleanup
    // therefore fires once.
    manager->loadModelsFrom(home_.root() / "models" / "0");
    manager->appendAudio(eouMonoBuffer(2560));
    manager->processBufferedAudio();
    EXPECT_EQ(partials, 1);
    EXPECT_EQ(manager->getPartialTranscript(), "w3");
}

TEST_F(StreamingEouAsrManagerTest, InjectSilenceAppendsWholeSamplesOfValidDurations) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    // 0.5 s × 16000 = 8000 samples.
    manager.injectSilence(0.5);
    EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
    // 0.00001 s is 0.16 of a sample, and it adds nothing, so only whole samples are appended.
    manager.injectSilence(0.00001);
    EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
    // Beyond an hour no silence is meant, and 1e300 s or 1e9 s would not fit in memory.
    for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e9, 3600.5}) {
        const auto error = testing::errorThrownBy<ASRError>([&] { manager.injectSilence(bad); });
        EXPECT_EQ(error.kind(), ASRError::Case::processingFailed) << bad;
    }
    // Each refused duration leaves the buffer at 8000, so nothing is appended before the duration
    // is checked.
    EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
}

// finish() holds its last chunk in the encoder while another thread appends: what came
// meanwhile is neither decoded by this finish() nor lost, and the next call decodes it.
TEST_F(StreamingEouAsrManagerTest, AudioAppendedWhileFinishDecodesStaysForTheNextCall) {
    // Chunks 0, 1 and 2 emit 3, 4 and 5, so the words show which chunk numbers the encoder saw.
    // The second finish going on with chunks 1 and 2 shows that finish keeps the caches.
    auto manager = makeLoaded({.script = {{0, 0, {3}}, {1, 0, {4}}, {2, 0, {5}}}});
    manager->appendAudio(eouMonoBuffer(100));
    // finish runs while its encoder call is held, and the append of 3560 samples runs meanwhile;
    // the helper returns finish's text.
    const std::string text = testing::runWhileModelHeld<std::string>(
        "streaming_encoder", [&] { return manager->finish(); },
        [&] { manager->appendAudio(eouMonoBuffer(2560 + 1000)); });
    EXPECT_EQ(text, "w3");
    // All 3560 samples appended during finish are still buffered; the padded chunk of 100 did not
    // take any of them.
    EXPECT_EQ(manager->bufferedSampleCount(), 3560u);
    // One whole chunk, then the overlap and the rest (2280 samples) padded to one more.
    EXPECT_EQ(manager->finish(), "w4 w5");
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
}

// A callback that calls back into the recognizer running it fails at once, naming the call,
// instead of waiting for itself.
TEST_F(StreamingEouAsrManagerTest, CallbacksCallingBackIntoTheRecognizerFailAtOnce) {
    struct Case {
        const char* operation;
        std::function<void(StreamingEouAsrManager&)> call;
    };
    const std::vector<Case> cases = {
        {"StreamingEouAsrManager::reset()", [](StreamingEouAsrManager& m) { m.reset(); }},
        {"StreamingEouAsrManager::finish()", [](StreamingEouAsrManager& m) { m.finish(); }},
        {"StreamingEouAsrManager::processBufferedAudio()", [](StreamingEouAsrManager& m) { m.processBufferedAudio(); }},
        {"StreamingEouAsrManager::cleanup()", [](StreamingEouAsrManager& m) { m.cleanup(); }},
    };
    for (const Case& c : cases) {
        auto manager = makeLoaded({.script = {{0, 0, {3}}}});
        // The callback calls back into the same manager while processBufferedAudio is delivering
        // chunk 0's partial transcript.
        manager->setPartialCallback([&](const std::string&) { c.call(*manager); });
        manager->appendAudio(eouMonoBuffer(2560));
        try {
            manager->processBufferedAudio();
            ADD_FAILURE() << c.operation << " was let through";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.operation), std::string::npos) << error.what();
        }
        // The recognizer goes on: the chunk was decoded once, and the turn is free again.
        EXPECT_EQ(manager->finish(), "w3") << c.operation;
    }
}

// Per chunk: 'T' a token, 'E' the end-of-utterance token alone, 'B' a token then the
// end-of-utterance token, '-' nothing.
std::vector<eou::JointScriptEntry> eouScript(const std::string& chunks) {
    std::vector<eou::JointScriptEntry> script;
    for (size_t n = 0; n < chunks.size(); ++n) {
        const auto chunk = static_cast<int64_t>(n);
        switch (chunks[n]) {
            // The token of chunk n is n, so a confirmed text such as "w0 w3" names the chunks that
            // added words.
            case 'T': script.push_back({chunk, 0, {chunk}}); break;
            case 'E': script.push_back({chunk, 0, {eou::endOfUtterance}}); break;
            case 'B': script.push_back({chunk, 0, {chunk, eou::endOfUtterance}}); break;
            default: break;
        }
    }
    return script;
}

TEST_F(StreamingEouAsrManagerTest, ConfirmsTheEndOfUtteranceAfterTheDebounce) {
    struct Case {
        std::string name;
        std::string chunks;
        int64_t debounceMs;
        std::vector<size_t> firedAtChunks;
        std::string text;
    };
    // With ms320 each chunk moves 320 ms, so a 1280 ms debounce needs the end token on four more
    // chunks after the first, from chunk 1 to chunk 5; 'TEEEE' reaches only chunk 4. A chunk with
    // a token or without the end token cancels the wait, and counting starts again at the next
    // 'E', chunk 4, so the event fires at chunk 8. The event fires once until reset. With no
    // debounce it fires on the first 'E' itself.
    const std::vector<Case> cases = {
        {"confirmed at n+4 after 1280 ms", "TEEEEE", 1280, {5}, "w0"},
        {"one chunk short", "TEEEE", 1280, {}, ""},
        {"cancelled by a new token", "TEEBEEEEE", 1280, {8}, "w0 w3"},
        {"cancelled by a chunk without the token", "TEE-EEEEE", 1280, {8}, "w0"},
        {"once until reset", "EEEEEEEEEEE", 1280, {4}, ""},
        {"immediate with no debounce", "TE", 0, {1}, "w0"},
    };
    for (const Case& c : cases) {
        auto manager = makeLoaded({.chunkSize = StreamingChunkSize::ms320, .script = eouScript(c.chunks)}, c.debounceMs);
        std::vector<size_t> firedAt;
        std::vector<std::string> texts;
        manager->setEouCallback([&](const std::string& text) {
            // The index of the chunk being encoded when the callback fires, since that chunk's
            // encoder call is already recorded.
            firedAt.push_back(eouEncoderCalls().size() - 1);
            texts.push_back(text);
        });
        manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms320, static_cast<int64_t>(c.chunks.size()))));
        manager->processBufferedAudio();
        ASSERT_EQ(eouEncoderCalls().size(), c.chunks.size()) << c.name;
        EXPECT_EQ(firedAt, c.firedAtChunks) << c.name;
        // eouDetected stays true once the callback has fired, and is false where it never fired.
        EXPECT_EQ(manager->eouDetected(), !c.firedAtChunks.empty()) << c.name;
        if (!texts.empty()) {
            EXPECT_EQ(texts[0], c.text) << c.name;
        }
    }
}

TEST_F(StreamingEouAsrManagerTest, EndOfUtteranceSurvivesFinishAndFiresAgainAfterReset) {
    // For ms1280 a chunk moves 1280 ms, so the debounce is met on the second chunk.
    auto manager = makeLoaded({.chunkSize = StreamingChunkSize::ms1280, .script = eouScript("EEEEEE")});
    int fired = 0;
    manager->setEouCallback([&](const std::string&) { ++fired; });
    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms1280, 2)));
    manager->processBufferedAudio();
    EXPECT_EQ(fired, 1);
    manager->finish();
    // finish leaves the confirmed end of utterance set; only reset clears it.
    EXPECT_TRUE(manager->eouDetected());
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms1280, 2)));
    manager->processBufferedAudio();
    // After reset the chunk numbers start again at 0, the script repeats, and the event fires a
    // second time.
    EXPECT_EQ(fired, 2);
}

TEST_F(StreamingEouAsrManagerTest, ResetStartsFromZeroState) {
    auto manager = makeLoaded({.script = {{0, 0, {3}}, {1, 0, {4}}}});
    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 2)));
    manager->processBufferedAudio();
    ASSERT_EQ(manager->getPartialTranscript(), "w3 w4");
    // reset empties the transcript and the buffer, and the next chunk is encoded and decoded from
    // zero state.
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    testing::SyntheticBackend::install().clearRecordedCalls();

    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 1)));
    manager->processBufferedAudio();
    const auto calls = eouEncoderCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(isEouAllZero(eouRecordedInput(calls[0], "pre_cache")));
    EXPECT_TRUE(isEouAllZero(eouRecordedInput(calls[0], "cache_last_channel_len")));
    const auto decoderCalls = testing::SyntheticBackend::install().recordedCalls("decoder");
    ASSERT_FALSE(decoderCalls.empty());
    EXPECT_EQ(eouRecordedInput(decoderCalls[0], "targets").value(0), eou::blank);
    EXPECT_TRUE(isEouAllZero(eouRecordedInput(decoderCalls[0], "h_in")));
    EXPECT_TRUE(isEouAllZero(eouRecordedInput(decoderCalls[0], "c_in")));
    EXPECT_EQ(manager->getPartialTranscript(), "w3");  // chunk 0 of the new stream
}

TEST_F(StreamingEouAsrManagerTest, AFailedChunkIsRetriedExactlyOnce) {
    // Call 3 is frame 1's first step, after frame 0 emitted a token.
    auto manager = makeLoaded({.script = {{0, 0, {3}}, {0, 1, {4}}, {1, 0, {5}}}, .failingJointCall = 3});
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 2)));
    // The first attempt fails inside chunk 0 after token 3 was emitted. Nothing of it is kept: no
    // partial is sent, the transcript stays empty, and all 3840 samples stay buffered.
    EXPECT_ANY_THROW(manager->processBufferedAudio());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->bufferedSampleCount(), 2560u + 1280u);
    // The retry encodes chunk 0 again from zero caches, then chunk 1 with the caches chunk 0 left.
    // The callback sees only the texts of the successful decodes.
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "w3 w4 w5");
    EXPECT_EQ(partials, (std::vector<std::string>{"w3 w4", "w3 w4 w5"}));
    // Both the failed attempt and its retry saw chunk number 0.
    EXPECT_EQ(eouEncodedChunkNumbers(), (std::vector<int64_t>{0, 0, 1}));
    const auto calls = eouEncoderCalls();
    EXPECT_TRUE(isEouAllZero(eouRecordedInput(calls[1], "pre_cache")));
    EXPECT_EQ(eouRecordedInput(calls[2], "pre_cache").value(0), 1);
}

TEST_F(StreamingEouAsrManagerTest, EncoderOutputsThatAreMissingOrMalformed) {
    struct Case {
        std::string name;
        eou::EouBundleOptions options;
    };
    const std::vector<Case> cases = {
        {"no encoded output", {.droppedEncoderOutputs = {"encoded_output"}}},
        {"encoded output of rank 2", {.encodedRank = 2}},
    };
    for (const Case& c : cases) {
        auto manager = makeLoaded(c.options);
        manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 1)));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto error = testing::errorThrownBy<ASRError>([&] { manager->processBufferedAudio(); });
            EXPECT_EQ(error.description(), "ASR processing failed: Missing encoder output") << c.name;
        }
        // Neither attempt advanced the caches.
        EXPECT_EQ(eouEncodedChunkNumbers(), (std::vector<int64_t>{0, 0})) << c.name;
        // The chunk stays buffered in full for the next attempt.
        EXPECT_EQ(manager->bufferedSampleCount(), 2560u) << c.name;
    }
    // A missing new cache keeps the old one.
    for (const std::string dropped : {"new_cache_last_channel_len", "new_pre_cache", "new_cache_last_channel",
                                      "new_cache_last_time"}) {
        auto manager = makeLoaded({.droppedEncoderOutputs = {dropped}});
        manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 2)));
        manager->processBufferedAudio();
        const auto calls = eouEncoderCalls();
        ASSERT_EQ(calls.size(), 2u) << dropped;
        // Only the dropped cache is still at its zero start on the second call; the other checked
        // cache advanced. Dropping new_cache_last_channel or new_cache_last_time leaves both
        // checked caches advanced.
        EXPECT_EQ(isEouAllZero(eouRecordedInput(calls[1], "cache_last_channel_len")), dropped == "new_cache_last_channel_len");
        EXPECT_EQ(isEouAllZero(eouRecordedInput(calls[1], "pre_cache")), dropped == "new_pre_cache");
    }
}

TEST_F(StreamingEouAsrManagerTest, WritesTheKeptMelFeatures) {
    // Debug features are on, so the manager keeps each encoded chunk's mel features for
    // saveDebugFeatures.
    auto manager = makeLoaded({}, 1280, true);
    manager->appendAudio(eouMonoBuffer(samplesForChunks(StreamingChunkSize::ms160, 2)));
    manager->processBufferedAudio();
    const auto file = home_.root() / "features.json";
    manager->saveDebugFeatures(file);
    const auto json = platform::foundation::readJson(testing::readFileContents(file));
    // Two ms160 chunks of 128 × 17 values give 4352.
    ASSERT_EQ(json.at("count").get<size_t>(), 2u * 128 * 17);
    const auto features = json.at("mel_features").get<std::vector<float>>();
    ASSERT_EQ(features.size(), 2u * 128 * 17);
    const auto sent = testing::multiArrayValues(eouRecordedInput(eouEncoderCalls()[1], "audio_signal"));
    // The second chunk's features start at 128 × 17 = 2176 and match what was sent to the encoder.
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_FLOAT_EQ(features[128 * 17 + i], static_cast<float>(sent[i])) << i;
    // reset clears the kept features, so a save after it writes a count of 0.
    manager->reset();
    manager->saveDebugFeatures(file);
    EXPECT_EQ(platform::foundation::readJson(testing::readFileContents(file)).at("count").get<size_t>(), 0u);
}

TEST(StreamingEouAsrManagerLoadTest, DownloadsIntoTheDefaultFolderOnceThenUsesTheCache) {
    // Models are published to a fake repository service, which counts the files fetched from it.
    testing::FakeRepositoryService service;
    const auto staging = service.home().root() / "staging";
    auto& repository = eou::publishEouRepository(service, staging, {.script = {{0, 0, {3}}}});
    // Downloads land under the default models directory, in parakeet-eou-streaming twice, then in
    // the folder of the chunk size.
    const auto expectedFolder = MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming" /
                                "parakeet-eou-streaming" / "160ms";
    std::vector<DownloadUtils::DownloadProgress> progress;
    {
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
        // With no folder given, loadModels downloads into that default folder and reports progress
        // through the callback.
        manager.loadModels(std::nullopt, std::nullopt,
                           [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
        manager.appendAudio(eouMonoBuffer(2560));
        EXPECT_EQ(manager.finish(), "w3");
    }
    EXPECT_TRUE(std::filesystem::exists(expectedFolder / "vocab.json"));
    EXPECT_FALSE(progress.empty());
    // The files of the first download; a load from the cache must not add to them.
    const size_t fetched = repository.fetchedFiles().size();
    EXPECT_GT(fetched, 0u);

    testing::LogCapture log;
    StreamingEouAsrManager cached({}, StreamingChunkSize::ms160, 1280, false);
    cached.loadModels();
    EXPECT_EQ(repository.fetchedFiles().size(), fetched);
    EXPECT_FALSE(log.entriesContaining("Using cached Parakeet EOU models at " + expectedFolder.string()).empty());

    // A download that stopped part way leaves every entry in place but one of them without its
    // manifest; the next load completes the folder instead of failing on it for good.
    const auto missing = expectedFolder / ModelNames::ParakeetEOU::encoderFile / "model.json";
    // Removing one manifest leaves the folder as a stopped download would: every entry in place,
    // but one incomplete.
    std::filesystem::remove(missing);
    // With the listing answering 404, a download into the incomplete folder fails, and the folder
    // stays as it was.
    service.server().route(repository.listingRoute("160ms"),
                           testing::ScriptedResponse::text(404, "Not found", "text/plain"));
    EXPECT_ANY_THROW(DownloadUtils::downloadRepo(Repo::parakeetEou160,
                                                 expectedFolder.parent_path().parent_path()));
    // Publishing again restores the listing. The next load then fetches the missing manifest and
    // can decode.
    repository.publish();
    StreamingEouAsrManager completed({}, StreamingChunkSize::ms160, 1280, false);
    completed.loadModels();
    EXPECT_TRUE(std::filesystem::exists(missing));
    completed.appendAudio(eouMonoBuffer(2560));
    EXPECT_EQ(completed.finish(), "w3");
}

}  // namespace
}  // namespace tessaro
