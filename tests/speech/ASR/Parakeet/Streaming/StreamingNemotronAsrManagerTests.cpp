/*
 * Tests the streaming Nemotron recognizer against a synthetic model backend that records every
 * model call and computes its outputs from simple rules. Each test writes a model folder with a
 * joint "script" of (chunk, frame, tokens) entries, loads it, feeds constant audio, and then reads
 * the recorded inputs of the preprocessor, encoder, decoder and joint models. This lets the tests
 * check chunking, mel and cache carry-over, greedy search, the transcript and callbacks. The later
 * tests cover failures: a failed chunk or finish must leave the buffer, tokens and caches as they
 * were, and calling back into the recognizer from a callback throws. The load tests check fetching
 * and completing the bundle through a fake repository service.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/HeldModelCall.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/streaming/NemotronBundles.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace nemotron = testing::nemotron;
using platform::ml::MultiArray;
using RecordedCall = testing::SyntheticBackend::RecordedCall;

// `install()` returns the shared synthetic backend, so the calls recorded by every manager in the
// test are visible here until `clearRecordedCalls()`.
std::vector<RecordedCall> nemotronCalls(const std::string& model) {
    return testing::SyntheticBackend::install().recordedCalls(model);
}

// Throws through `value()` if the named input is not a multi-array, which makes a missing input
// fail the test loudly.
MultiArray nemotronInput(const RecordedCall& call, const std::string& name) {
    return call.inputs.featureValue(name)->multiArrayValue().value();
}

std::vector<double> nemotronValues(const RecordedCall& call, const std::string& name) {
    return testing::multiArrayValues(nemotronInput(call, name));
}

// The chunk number each encoder call was given, as the synthetic encoder reads it.
std::vector<int64_t> nemotronEncodedChunks() {
    std::vector<int64_t> chunks;
    for (const auto& call : nemotronCalls("encoder_int8")) {
        // The synthetic encoder treats `cache_len` as the chunk index, so this list shows which
        // chunk each encoder call decoded; a repeated number means that chunk was encoded again.
        chunks.push_back(static_cast<int64_t>(nemotronInput(call, "cache_len").value(0)));
    }
    return chunks;
}

// What the encoder's "mel" input [1, bins, total] must hold: `carried` frames (call, bin,
// first..) at 0.., then the chunk's frames from the pre-encode cache on, zeros elsewhere.
struct NemotronMelSpan {
    int64_t call;
    int64_t firstFrame;
    int64_t frames;
};
// Builds the expected row-major values bin by bin. For example, with the default geometry (9
// pre-encode frames, 121 in total), carried frames fill columns 0 to 8 and the chunk's 112 frames
// fill columns 9 to 120.
std::vector<double> expectedEncoderMel(const NemotronStreamingConfig& config, std::optional<NemotronMelSpan> carried,
                                       NemotronMelSpan chunk) {
    std::vector<double> values(static_cast<size_t>(config.melFeatures * config.totalMelFrames), 0.0);
    for (int64_t bin = 0; bin < config.melFeatures; ++bin) {
        double* row = values.data() + bin * config.totalMelFrames;
        if (carried) {
            for (int64_t j = 0; j < carried->frames; ++j) row[j] = nemotron::melValue(carried->call, bin, carried->firstFrame + j);
        }
        for (int64_t j = 0; j < chunk.frames; ++j) {
            row[config.preEncodeCache + j] = nemotron::melValue(chunk.call, bin, chunk.firstFrame + j);
        }
    }
    return values;
}

bool isNemotronFilledWith(const std::vector<double>& values, double value) {
    return std::all_of(values.begin(), values.end(), [&](double v) { return v == value; });
}

class StreamingNemotronAsrManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<StreamingNemotronAsrManager> makeLoaded(const nemotron::NemotronBundleOptions& options) {
        // Each call gets its own numbered folder, so several managers in one test never share
        // model files; the first is "bundles/0", which a later test reloads.
        const fs::path folder = home_.root() / "bundles" / std::to_string(folderCount_++);
        nemotron::writeNemotronModelFolder(folder, options);
        auto manager = std::make_unique<StreamingNemotronAsrManager>(platform::ml::ModelConfiguration{}, std::nullopt);
        manager->loadModelsFrom(folder);
        // The recording is cleared after loading, so load-time calls never show up in a test's
        // call counts.
        testing::SyntheticBackend::install().clearRecordedCalls();
        return manager;
    }
    // The small geometry: chunks of 640 samples, 2 encoder frames each.
    std::unique_ptr<StreamingNemotronAsrManager> makeSmall(nemotron::NemotronBundleOptions options = {}) {
        // The geometry replaces whatever the caller passed, so the options given to `makeSmall`
        // cannot change it.
        options.geometry = nemotron::smallGeometry();
        return makeLoaded(options);
    }
    testing::TemporaryHome home_;
    int folderCount_ = 0;
};

TEST_F(StreamingNemotronAsrManagerTest, EncoderInputCarriesTheLastMelFramesAtTheDefaultGeometry) {
    const NemotronStreamingConfig config;
    struct Case {
        int64_t melFrames;
        NemotronMelSpan firstChunk;
        NemotronMelSpan secondChunk;
        NemotronMelSpan carried;
    };
    // Each chunk of 17920 samples gives one preprocessor call. The second encoder call receives
    // the last 9 mel frames of the first call's output. With 113 frames, only frames 0 to 111 go
    // into the chunk slot, and frames 104 to 112 are carried. With 5 frames, everything is
    // carried.
    const std::vector<Case> cases = {
        {112, {0, 0, 112}, {1, 0, 112}, {0, 103, 9}},
        {113, {0, 0, 112}, {1, 0, 112}, {0, 104, 9}},  // frame 112 reaches the encoder only as carried
        {5, {0, 0, 5}, {1, 0, 5}, {0, 0, 5}},          // carried to positions 0 to 4, zeros at 5 to 8
    };
    for (const Case& c : cases) {
        auto manager = makeLoaded({.melFrames = c.melFrames});
        manager->appendAudio(nemotron::nemotronMonoBuffer(2 * 17920));
        manager->processBufferedAudio();
        const auto calls = nemotronCalls("encoder_int8");
        ASSERT_EQ(calls.size(), 2u) << c.melFrames;
        // The mel input always has the full 121 columns, and `mel_length` reports 121 even when
        // fewer frames were filled.
        EXPECT_EQ(nemotronInput(calls[0], "mel").shape(), (std::vector<int64_t>{1, 128, 121}));
        EXPECT_EQ(nemotronInput(calls[0], "mel_length").value(0), 121);
        EXPECT_EQ(nemotronValues(calls[0], "mel"), expectedEncoderMel(config, std::nullopt, c.firstChunk)) << c.melFrames;
        EXPECT_EQ(nemotronValues(calls[1], "mel"), expectedEncoderMel(config, c.carried, c.secondChunk)) << c.melFrames;
        const auto audio = nemotronCalls("preprocessor");
        ASSERT_EQ(audio.size(), 2u);
        EXPECT_EQ(nemotronInput(audio[0], "audio").shape(), (std::vector<int64_t>{1, 17920}));
        EXPECT_EQ(nemotronInput(audio[0], "audio_length").value(0), 17920);
    }
}

TEST_F(StreamingNemotronAsrManagerTest, DecodesWholeChunksAndKeepsTheRest) {
    struct Case {
        size_t samples;
        size_t chunks;
        size_t left;
    };
    auto manager = makeLoaded({.script = {{0, 0, {3}}, {1, 1, {4}}}});
    // Only whole chunks of 17920 samples are decoded: 17919 decodes none, 20000 decodes one and
    // keeps 2080, and 35840 decodes exactly two.
    for (const Case c : {Case{17919, 0, 17919}, Case{20000, 1, 2080}, Case{35840, 2, 0}}) {
        // `reset()` returns the caches to zero, so the synthetic encoder numbers chunks from 0
        // again in each case, and the script applies afresh.
        manager->reset();
        testing::SyntheticBackend::install().clearRecordedCalls();
        manager->appendAudio(nemotron::nemotronMonoBuffer(c.samples));
        manager->processBufferedAudio();
        EXPECT_EQ(nemotronCalls("encoder_int8").size(), c.chunks) << c.samples;
        EXPECT_EQ(manager->processedChunks(), static_cast<int64_t>(c.chunks)) << c.samples;
        EXPECT_EQ(manager->bufferedSampleCount(), c.left) << c.samples;
    }
    // Only the last case's text remains, because each `reset()` clears the transcript.
    EXPECT_EQ(manager->getPartialTranscript(), "w3 w4");
}

TEST_F(StreamingNemotronAsrManagerTest, FinishDecodesEveryWholeChunkThenThePaddedRemainder) {
    struct Case {
        size_t samples;
        std::vector<int64_t> chunks;
        size_t realSamplesInLastChunk;
    };
    // 40000 samples: two whole chunks and 4160 samples padded to a third.
    for (const Case& c : {Case{2080, {0}, 2080}, Case{40000, {0, 1, 2}, 4160}, Case{0, {}, 0}}) {
        std::vector<nemotron::JointScriptEntry> script;
        // Chunk n emits token n+1 at frame 0, so the expected text spells out which chunks were
        // decoded.
        for (int64_t n = 0; n < 4; ++n) script.push_back({n, 0, {n + 1}});
        auto manager = makeLoaded({.script = script});
        manager->appendAudio(nemotron::nemotronMonoBuffer(c.samples));
        std::vector<int64_t> expected;
        for (const int64_t n : c.chunks) expected.push_back(n + 1);
        EXPECT_EQ(manager->finish(), nemotron::nemotronWords(expected)) << c.samples;
        EXPECT_EQ(nemotronEncodedChunks(), c.chunks) << c.samples;
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_EQ(manager->getPartialTranscript(), "");
        // `finish()` leaves the transcript empty afterwards, so a second call with no new audio
        // returns "".
        EXPECT_EQ(manager->finish(), "") << "a second finish has nothing new";
        if (c.chunks.empty()) continue;
        // The last preprocessor call is the padded chunk: the real samples (0.1f each from the
        // test buffer) come first, then zeros up to 17920.
        const auto audio = nemotronValues(nemotronCalls("preprocessor").back(), "audio");
        ASSERT_EQ(audio.size(), 17920u);
        const auto firstPadding = audio.begin() + static_cast<std::ptrdiff_t>(c.realSamplesInLastChunk);
        EXPECT_TRUE(std::all_of(audio.begin(), firstPadding, [](double v) { return v == static_cast<double>(0.1f); }));
        EXPECT_TRUE(std::all_of(firstPadding, audio.end(), [](double v) { return v == 0; }));
    }
}

TEST_F(StreamingNemotronAsrManagerTest, FinishKeepsTheDecodingStateAndTheTextSoFar) {
    // `finish()` returns only the text since the previous finish. The decoder token and state
    // survive it, so the next chunk continues from them.
    auto manager = makeSmall({.script = {{0, 0, {1}}, {1, 0, {2}}}});
    manager->appendAudio(nemotron::nemotronMonoBuffer(640));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->finish(), "w1");
    manager->appendAudio(nemotron::nemotronMonoBuffer(640));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->finish(), "w2");
    EXPECT_EQ(nemotronEncodedChunks(), (std::vector<int64_t>{0, 1}));
    // Chunk 0 made three decoder calls; chunk 1 starts from its last token.
    const auto decoder = nemotronCalls("decoder");
    ASSERT_GT(decoder.size(), 3u);
    // Chunk 0 with one token makes three decoder calls: frame 0 start, after token 1, and frame 1
    // start. Call 3 is therefore chunk 1's first, and it must be fed token 1, not the start token
    // 5.
    EXPECT_EQ(nemotronInput(decoder[3], "token").value(0), 1) << "the token carried over the finish";
}

TEST_F(StreamingNemotronAsrManagerTest, GreedySearchPerJointScript) {
    // Each decoder call's token and state value: the last emitted token with the state after it
    // (the synthetic decoder adds one per call); a blank changes neither.
    std::vector<std::pair<int64_t, double>> tenPerFrame;
    // Call 0 takes start token 5 with state 0. Each later call takes token 3 with a state equal to
    // the number of tokens emitted so far, 1 to 19.
    for (int64_t k = 0; k < 20; ++k) tenPerFrame.emplace_back(k == 0 ? 5 : 3, static_cast<double>(k));
    struct Case {
        std::string name;
        nemotron::NemotronBundleOptions options;
        std::vector<int64_t> tokens;
        std::vector<std::pair<int64_t, double>> decoderInputs;
    };
    // In the "mixed" trace, frame 0 gives (5,0), then (1,1) after token 1 and (2,2) after token 2.
    // Frame 1 starts again at (2,2), and token 4 gives (4,3). Always-blank gives one unchanged
    // call per frame, and zero encoder frames give no decoder calls.
    const std::vector<Case> cases = {
        {"no encoder frames", {.encodedFrames = 0, .jointMode = nemotron::JointMode::neverBlank}, {}, {}},
        {"always blank", {.jointMode = nemotron::JointMode::alwaysBlank}, {}, {{5, 0}, {5, 0}}},
        {"never blank: ten per frame", {.jointMode = nemotron::JointMode::neverBlank, .neverBlankToken = 3},
         std::vector<int64_t>(20, 3), tenPerFrame},
        {"mixed", {.script = {{0, 0, {1, 2}}, {0, 1, {4}}}}, {1, 2, 4}, {{5, 0}, {1, 1}, {2, 2}, {2, 2}, {4, 3}}},
    };
    for (const Case& c : cases) {
        auto manager = makeSmall(c.options);
        int callbacks = 0;
        manager->setPartialCallback([&](const std::string&) { ++callbacks; });
        manager->appendAudio(nemotron::nemotronMonoBuffer(640));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->getPartialTranscript(), nemotron::nemotronWords(c.tokens)) << c.name;
        // The partial callback fires once per chunk that added tokens, and not at all when a chunk
        // emitted nothing.
        EXPECT_EQ(callbacks, c.tokens.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(manager->processedChunks(), 1) << c.name;
        const auto decoder = nemotronCalls("decoder");
        ASSERT_EQ(decoder.size(), c.decoderInputs.size()) << c.name;
        for (size_t k = 0; k < decoder.size(); ++k) {
            EXPECT_EQ(nemotronInput(decoder[k], "token").value(0), c.decoderInputs[k].first) << c.name << " call " << k;
            EXPECT_TRUE(isNemotronFilledWith(nemotronValues(decoder[k], "h_in"), c.decoderInputs[k].second))
                << c.name << " call " << k;
            EXPECT_TRUE(isNemotronFilledWith(nemotronValues(decoder[k], "c_in"), c.decoderInputs[k].second))
                << c.name << " call " << k;
        }

        // The next chunk starts from the carried state; the caches moved on by one chunk.
        testing::SyntheticBackend::install().clearRecordedCalls();
        manager->appendAudio(nemotron::nemotronMonoBuffer(640));
        manager->processBufferedAudio();
        const auto encoder = nemotronCalls("encoder_int8");
        ASSERT_EQ(encoder.size(), 1u);
        // The synthetic encoder advances each cache by one per call, so the second chunk must see
        // the first chunk's output caches, not the initial zeros.
        EXPECT_EQ(nemotronInput(encoder[0], "cache_len").value(0), 1) << c.name;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(encoder[0], "cache_channel"), 1)) << c.name;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(encoder[0], "cache_time"), 1)) << c.name;
        EXPECT_EQ(manager->processedChunks(), 2) << c.name;
        const auto next = nemotronCalls("decoder");
        if (next.empty()) continue;
        // The carried token is the last one emitted, or the start token 5 if none was. The carried
        // state equals the number of emitted tokens.
        EXPECT_EQ(nemotronInput(next[0], "token").value(0), c.tokens.empty() ? 5 : c.tokens.back()) << c.name;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(next[0], "h_in"), static_cast<double>(c.tokens.size()))) << c.name;
    }
}

TEST_F(StreamingNemotronAsrManagerTest, TheCachesPassFromChunkToChunkUncopied) {
    for (const bool advances : {false, true}) {
        auto manager = makeLoaded({.advanceCaches = advances, .record = false});
        const int64_t before = nemotron::cachesPassedOn();
        manager->appendAudio(nemotron::nemotronMonoBuffer(3 * 17920));
        manager->processBufferedAudio();
        // Three chunks hand their caches on twice, whether or not the synthetic encoder changes
        // their values.
        EXPECT_EQ(nemotron::cachesPassedOn() - before, 2) << advances;
    }
}

TEST_F(StreamingNemotronAsrManagerTest, OutputsAreReadThroughTheirStrides) {
    std::vector<std::vector<double>> encoderMel[2];
    std::string texts[2];
    for (const bool strided : {false, true}) {
        // The same bundle run with contiguous and with strided output arrays must decode
        // identically, in both text and the mel frames carried into the encoder.
        auto manager = makeSmall({.script = {{0, 0, {1, 2}}, {1, 1, {4}}}, .stridedOutputs = strided});
        manager->appendAudio(nemotron::nemotronMonoBuffer(2 * 640));
        manager->processBufferedAudio();
        texts[strided] = manager->getPartialTranscript();
        for (const auto& call : nemotronCalls("encoder_int8")) encoderMel[strided].push_back(nemotronValues(call, "mel"));
    }
    EXPECT_EQ(texts[0], "w1 w2 w4");
    EXPECT_EQ(texts[1], texts[0]);
    ASSERT_EQ(encoderMel[0].size(), 2u);
    EXPECT_EQ(encoderMel[1], encoderMel[0]);
}

TEST_F(StreamingNemotronAsrManagerTest, TheCallbackGetsTheWholeRunningTranscript) {
    // Pieces starting with U+2581 begin a new word and the rest join the previous one. So "he"
    // then "llo" and "world" give "hello world", with no leading space.
    auto manager = makeSmall({.script = {{0, 0, {0}}, {1, 1, {1, 2}}},
                              .vocabulary = R"({"0": "\u2581he", "1": "llo", "2": "\u2581world"})"});
    std::vector<std::string> partials;
    std::vector<std::string> readBack;
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        partials.push_back(text);
        readBack.push_back(manager->getPartialTranscript());  // answerable from inside the callback
    });
    // `process` returns "" here even though text was produced; the running transcript reaches the
    // caller through the callback.
    EXPECT_EQ(manager->process(nemotron::nemotronMonoBuffer(3 * 640)), "");
    // Chunk 2 has no script entry and adds nothing, so it raises no third callback.
    EXPECT_EQ(partials, (std::vector<std::string>{"he", "hello world"}));  // chunk 2 added nothing
    EXPECT_EQ(readBack, partials);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(manager->finish(), "hello world");
}

// The chunk loop reads the buffer again after every chunk: audio appended meanwhile is decoded
// in the same call, and only the decoded chunk leaves the buffer.
TEST_F(StreamingNemotronAsrManagerTest, AudioAppendedDuringAChunkIsDecodedInTurn) {
    auto manager = makeSmall({.script = {{0, 0, {1}}, {1, 0, {2}}}});
    int appended = 0;
    manager->setPartialCallback([&](const std::string&) {
        // Appends on the first callback only: 740 samples make one more whole chunk plus 100 left
        // over, which the same call must pick up.
        if (appended++ == 0) manager->appendAudio(nemotron::nemotronMonoBuffer(640 + 100));
    });
    manager->appendAudio(nemotron::nemotronMonoBuffer(640));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->bufferedSampleCount(), 100u);
    EXPECT_EQ(manager->getPartialTranscript(), "w1 w2");
}

// Whatever model fails, the chunk is decoded again from the state before it: each token once,
// the caches and the mel cache advanced once.
TEST_F(StreamingNemotronAsrManagerTest, AFailedChunkLeavesNoTrace) {
    struct Case {
        std::string bundle;
        int64_t failingCall;
    };
    // Joint call 3 is frame 1's first step, after frame 0 emitted a token.
    const std::vector<Case> cases = {{ModelNames::NemotronStreaming::jointFile, 3},
                                     {ModelNames::NemotronStreaming::decoderFile, 3},
                                     {ModelNames::NemotronStreaming::encoderInt8File, 1},
                                     {ModelNames::NemotronStreaming::preprocessorFile, 1}};
    for (const Case& c : cases) {
        auto manager = makeSmall({.script = {{0, 0, {3}}, {0, 1, {4}}, {1, 0, {2}}},
                                  .bundleParameters = {{c.bundle, {{"failingCall", c.failingCall}}}}});
        std::vector<std::string> partials;
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        manager->appendAudio(nemotron::nemotronMonoBuffer(2 * 640));
        // The first chunk fails part way, so nothing may remain of it: no text, no processed
        // chunk, and all 1280 samples still buffered.
        EXPECT_ANY_THROW(manager->processBufferedAudio()) << c.bundle;
        EXPECT_EQ(manager->getPartialTranscript(), "") << c.bundle;
        EXPECT_EQ(manager->processedChunks(), 0) << c.bundle;
        EXPECT_EQ(manager->bufferedSampleCount(), 2u * 640) << c.bundle;

        manager->processBufferedAudio();
        EXPECT_EQ(manager->getPartialTranscript(), "w3 w4 w2") << c.bundle;
        // The failed attempt raised no partial; only the two successful chunks did.
        EXPECT_EQ(partials, (std::vector<std::string>{"w3 w4", "w3 w4 w2"})) << c.bundle;
        EXPECT_EQ(manager->processedChunks(), 2) << c.bundle;
        const auto encoder = nemotronCalls("encoder_int8");
        ASSERT_FALSE(encoder.empty());
        const auto& last = encoder.back();
        // Caches at 1 on the last encoder call show they advanced exactly once across the failure
        // and retry.
        EXPECT_EQ(nemotronInput(last, "cache_len").value(0), 1) << c.bundle;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(last, "cache_channel"), 1)) << c.bundle;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(last, "cache_time"), 1)) << c.bundle;
        // The second chunk carries the frames of the first chunk's successful preprocessing.
        const int64_t melCall = static_cast<int64_t>(nemotronCalls("preprocessor").size()) - 2;
        const std::vector<double> mel = nemotronValues(last, "mel");
        EXPECT_EQ(mel[0], nemotron::melValue(melCall, 0, 2)) << c.bundle;
        EXPECT_EQ(mel[1], nemotron::melValue(melCall, 0, 3)) << c.bundle;
        const auto decoder = nemotronCalls("decoder");
        // Chunk 1's last step: token 2 fed with the state after three tokens.
        EXPECT_EQ(nemotronInput(decoder.back(), "token").value(0), 2) << c.bundle;
        EXPECT_TRUE(isNemotronFilledWith(nemotronValues(decoder.back(), "h_in"), 3)) << c.bundle;
    }
}

TEST_F(StreamingNemotronAsrManagerTest, AFailedFinishKeepsTheRemainderAndTheTokens) {
    // Joint call 4 is the padded chunk's first step, after three in the whole chunk.
    auto manager = makeSmall({.script = {{0, 0, {1}}, {1, 0, {2}}},
                              .bundleParameters = {{ModelNames::NemotronStreaming::jointFile, {{"failingCall", 4}}}}});
    manager->appendAudio(nemotron::nemotronMonoBuffer(640 + 100));
    EXPECT_ANY_THROW(manager->finish());
    EXPECT_EQ(manager->bufferedSampleCount(), 100u) << "the real samples, not the padding";
    EXPECT_EQ(manager->getPartialTranscript(), "w1");
    EXPECT_EQ(manager->finish(), "w1 w2");
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    // Chunk 1 appears twice: the failed finish already encoded it before the joint failed, and the
    // second finish encodes it again from the old caches.
    EXPECT_EQ(nemotronEncodedChunks(), (std::vector<int64_t>{0, 1, 1}));
}

// finish() holds its last chunk in the preprocessor while another thread appends more than a
// chunk: what came meanwhile is neither decoded by this finish() nor lost.
TEST_F(StreamingNemotronAsrManagerTest, AudioAppendedWhileFinishDecodesStaysForTheNextCall) {
    auto manager = makeSmall({.script = {{0, 0, {1}}, {1, 0, {2}}, {2, 0, {3}}}});
    manager->appendAudio(nemotron::nemotronMonoBuffer(100));
    // While `finish()` is blocked in the preprocessor on its 100-sample padded chunk, 840 samples
    // are appended; finish decodes only the audio it started with.
    const std::string text = testing::runWhileModelHeld<std::string>(
        "preprocessor", [&] { return manager->finish(); },
        [&] { manager->appendAudio(nemotron::nemotronMonoBuffer(640 + 200)); });
    EXPECT_EQ(text, "w1");
    EXPECT_EQ(manager->bufferedSampleCount(), 840u);
    // The next finish decodes the 640-sample whole chunk (w2), then the 200-sample remainder
    // padded (w3).
    EXPECT_EQ(manager->finish(), "w2 w3");
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
}

TEST_F(StreamingNemotronAsrManagerTest, ACallbackCallingBackIntoTheRecognizerFailsAtOnce) {
    for (const bool finishes : {false, true}) {
        const std::string operation =
            finishes ? "StreamingNemotronAsrManager::finish()" : "StreamingNemotronAsrManager::reset()";
        auto manager = makeSmall({.script = {{0, 0, {3}}}});
        // Reentering `finish()` or `reset()` from the partial callback must throw
        // `std::logic_error` naming that operation.
        manager->setPartialCallback([&](const std::string&) { finishes ? (void)manager->finish() : manager->reset(); });
        manager->appendAudio(nemotron::nemotronMonoBuffer(640));
        try {
            manager->processBufferedAudio();
            ADD_FAILURE() << operation << " was let through";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find(operation), std::string::npos) << error.what();
        }
        // The chunk decoded before the callback threw still counts, so the later finish returns
        // its word.
        EXPECT_EQ(manager->finish(), "w3") << operation;
    }
}

TEST_F(StreamingNemotronAsrManagerTest, ModelOutputsThatAreMissingOrTooSmall) {
    struct Case {
        std::string name;
        nemotron::NemotronBundleOptions options;
        std::string description;
    };
    // Builds options that make the named bundle omit one output from its results.
    const auto dropping = [](const char* bundle, const char* output) {
        return nemotron::NemotronBundleOptions{
            .bundleParameters = {{bundle, {{"dropOutputs", platform::foundation::Json::array({output})}}}}};
    };
    namespace names = ModelNames::NemotronStreaming;
    const std::vector<Case> cases = {
        {"no mel", dropping(names::preprocessorFile, "mel"), "Preprocessor failed to produce mel output"},
        {"mel with fewer bins", {.melBins = 3}, "Preprocessor failed to produce mel output"},
        {"no encoded", dropping(names::encoderInt8File, "encoded"), "Encoder failed to produce output"},
        {"no decoder_out", dropping(names::decoderFile, "decoder_out"), "Decoder failed"},
        {"no h_out", dropping(names::decoderFile, "h_out"), "Decoder failed"},
        {"no c_out", dropping(names::decoderFile, "c_out"), "Decoder failed"},
        {"no logits", dropping(names::jointFile, "logits"), "Joint failed"},
        {"empty logits", {.emptyLogits = true}, "Joint failed"},
        {"mel of text", {.bundleParameters = {{names::preprocessorFile, {{"retypeOutputs", platform::foundation::Json::array({"mel"})}}}}},
         "Preprocessor failed to produce mel output"},
    };
    for (const Case& c : cases) {
        nemotron::NemotronBundleOptions options = c.options;
        options.script = {{0, 0, {3}}};
        auto manager = makeSmall(options);
        manager->appendAudio(nemotron::nemotronMonoBuffer(640));
        // Failing twice with the same message shows the first failure left nothing behind that
        // would change the second attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto error = testing::errorThrownBy<ASRError>([&] { manager->processBufferedAudio(); });
            EXPECT_EQ(error.description(), "ASR processing failed: " + c.description) << c.name;
        }
        EXPECT_EQ(manager->bufferedSampleCount(), 640u) << c.name;
        EXPECT_EQ(manager->getPartialTranscript(), "") << c.name;
        for (const auto& call : nemotronCalls("encoder_int8")) {
            // Every recorded encoder call saw `cache_len` 0, so no failed attempt advanced the
            // caches.
            EXPECT_EQ(nemotronInput(call, "cache_len").value(0), 0) << c.name << ": the caches did not move";
        }
    }
    // A missing new cache keeps the old one.
    auto manager = makeSmall({.bundleParameters = {{names::encoderInt8File, {{"dropOutputs", platform::foundation::Json::array({"cache_len_out"})}}}}});
    manager->appendAudio(nemotron::nemotronMonoBuffer(2 * 640));
    manager->processBufferedAudio();
    EXPECT_EQ(nemotronEncodedChunks(), (std::vector<int64_t>{0, 0}));
    EXPECT_TRUE(isNemotronFilledWith(nemotronValues(nemotronCalls("encoder_int8")[1], "cache_channel"), 1));
}

TEST_F(StreamingNemotronAsrManagerTest, DecodingNeedsTheModels) {
    StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
    // The name follows the default configuration, not the requested ms560, until a bundle's
    // configuration is loaded.
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (1120ms)");
    manager.reset();  // builds zero state from the default configuration, without models
    manager.appendAudio(nemotron::nemotronMonoBuffer(17920));
    EXPECT_EQ(manager.bufferedSampleCount(), 17920u);
    const std::string notInitialized = "AsrManager not initialized. Call initialize() first.";
    // Each decoding entry point refuses with the same message and leaves the buffered 17920
    // samples in place.
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager.processBufferedAudio(); }).description(), notInitialized);
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager.finish(); }).description(), notInitialized);
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager.process(nemotron::nemotronMonoBuffer(10)); }).description(),
              notInitialized);
    EXPECT_EQ(manager.bufferedSampleCount(), 17920u);
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST_F(StreamingNemotronAsrManagerTest, CleanupReleasesTheModelsAndKeepsConfigurationAndCallback) {
    testing::LogCapture log;
    auto manager = makeSmall({.script = {{0, 0, {3}}}});
    int partials = 0;
    manager->setPartialCallback([&](const std::string&) { ++partials; });
    manager->appendAudio(nemotron::nemotronMonoBuffer(640));
    manager->processBufferedAudio();
    manager->cleanup();
    // After `cleanup()` the transcript is cleared, but the loaded geometry and the partial
    // callback stay.
    EXPECT_FALSE(log.entriesContaining("StreamingNemotronAsrManager resources cleaned up").empty());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->config(), nemotron::smallGeometry());
    manager->appendAudio(nemotron::nemotronMonoBuffer(640));
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager->processBufferedAudio(); }).kind(),
              ASRError::Case::notInitialized);

    // Reloads the folder `makeSmall` wrote first. `cleanup()` cleared the chunk state, so the next
    // chunk decodes as chunk 0 again, giving "w3" alone with one more callback.
    manager->loadModelsFrom(home_.root() / "bundles" / "0");
    manager->processBufferedAudio();  // the buffered chunk survived the failed call
    EXPECT_EQ(partials, 2);
    EXPECT_EQ(manager->getPartialTranscript(), "w3");
}

TEST_F(StreamingNemotronAsrManagerTest, TheConfigurationFollowsTheBundle) {
    testing::LogCapture log;
    NemotronStreamingConfig halfChunk;
    halfChunk.chunkMs = 560;
    halfChunk.chunkMelFrames = 56;
    // 56 chunk frames plus 9 pre-encode frames give 65 in total; the checks expect 8960 samples
    // per 560ms chunk, or 16 per millisecond.
    halfChunk.totalMelFrames = 65;
    auto manager = makeLoaded({.geometry = halfChunk});
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(manager->config().chunkSamples(), 8960);
    EXPECT_FALSE(log.entriesContaining("Loaded config: 560ms chunks, 56 mel frames").empty());
    EXPECT_FALSE(log.entriesContaining("Nemotron models loaded successfully (560ms chunks).").empty());

    // Without "metadata.json" the configuration stays; a refused one changes nothing.
    const fs::path plain = home_.root() / "plain";
    nemotron::writeNemotronModelFolder(plain, {});
    manager->loadModelsFrom(plain);
    EXPECT_EQ(manager->config(), halfChunk);
    const fs::path refused = home_.root() / "refused";
    // A total of 8 mel frames is below the 9 pre-encode frames, so the load is rejected and the
    // earlier configuration is kept.
    nemotron::writeNemotronModelFolder(refused, {.metadataText = R"({"total_mel_frames": 8})"});
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager->loadModelsFrom(refused); }).description(),
              "ASR processing failed: Invalid metadata.json value: total_mel_frames 8 is below pre_encode_cache 9");
    EXPECT_EQ(manager->config(), halfChunk);
    manager->appendAudio(nemotron::nemotronMonoBuffer(8960));
    manager->processBufferedAudio();
    // The kept 560ms configuration still decodes: 8960 samples make exactly one chunk.
    EXPECT_EQ(manager->processedChunks(), 1);
}

TEST(StreamingNemotronAsrManagerLoadTest, FindsOrFetchesTheBundle) {
    testing::FakeRepositoryService service;
    // The repository is published under the ms560 chunk size, so the bundle lands in
    // "nemotron-streaming/560ms" under the models root.
    auto& repository = nemotron::publishNemotronRepository(service, service.home().root() / "staging",
                                                           {.chunkSize = NemotronChunkSize::ms560, .script = {{0, 0, {3}}}});
    const fs::path root = service.home().root() / "models";
    const fs::path folder = root / "nemotron-streaming" / "560ms";

    // Into an empty folder.
    std::vector<DownloadUtils::DownloadProgress> progress;
    {
        testing::LogCapture log;
        StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
        manager.loadModels(root, std::nullopt, [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
        EXPECT_FALSE(log.entriesContaining("Downloading Nemotron models to " + root.string() + "...").empty());
        manager.appendAudio(nemotron::nemotronMonoBuffer(100));
        EXPECT_EQ(manager.finish(), "w3");
    }
    EXPECT_FALSE(progress.empty());
    const size_t fetched = repository.fetchedFiles().size();
    EXPECT_GT(fetched, 0u);

    // A folder missing any one entry the load reads is completed; only what is missing is fetched.
    namespace names = ModelNames::NemotronStreaming;
    // Removing any one entry leads to a fetch that is more than nothing but less than the first
    // full download.
    for (const char* entry : {names::preprocessorFile, names::encoderInt8File, names::decoderFile, names::jointFile,
                              names::tokenizer}) {
        fs::remove_all(folder / entry);
        const size_t before = repository.fetchedFiles().size();
        const platform::ml::ModelConfiguration cpuOnly{platform::ml::ComputeUnits::cpuOnly, false};
        StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
        manager.loadModels(root, cpuOnly, {});
        EXPECT_EQ(manager.mlConfiguration(), cpuOnly);
        EXPECT_TRUE(fs::exists(folder / entry)) << entry;
        const size_t fetchedNow = repository.fetchedFiles().size() - before;
        EXPECT_GT(fetchedNow, 0u) << entry;
        EXPECT_LT(fetchedNow, fetched) << entry;
        manager.appendAudio(nemotron::nemotronMonoBuffer(100));
        EXPECT_EQ(manager.finish(), "w3") << entry;
    }

    // A download that stopped part way, leaving an entry without one of its own files or no
    // "metadata.json": every entry the load reads may be there, yet the folder is completed.
    for (const fs::path& missing : {fs::path(names::preprocessorFile) / "model.json", fs::path(names::metadata)}) {
        fs::remove(folder / missing);
        // With the listing answering 404, `downloadRepo` throws and leaves a partly complete
        // folder. Publishing again restores the listing, and `loadModels` must then fill in the
        // missing file.
        service.server().route(repository.listingRoute(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory()),
                               testing::ScriptedResponse::text(404, "Not found", "text/plain"));
        EXPECT_ANY_THROW(DownloadUtils::downloadRepo(Repo::nemotronStreaming560, root)) << missing;
        repository.publish();
        StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
        manager.loadModels(root, std::nullopt, {});
        EXPECT_TRUE(fs::exists(folder / missing)) << missing;
        manager.appendAudio(nemotron::nemotronMonoBuffer(100));
        EXPECT_EQ(manager.finish(), "w3") << missing;
    }

    // A complete folder loads without a request, "metadata.json" or not.
    fs::remove(folder / names::metadata);
    const size_t before = repository.fetchedFiles().size();
    testing::LogCapture log;
    StreamingNemotronAsrManager cached({}, NemotronChunkSize::ms560);
    cached.loadModels(root, std::nullopt, {});
    // A complete folder, even without "metadata.json", loads from disk with no new fetch.
    EXPECT_EQ(repository.fetchedFiles().size(), before);
    EXPECT_FALSE(log.entriesContaining("Using cached Nemotron models at " + folder.string()).empty());
}

TEST(StreamingNemotronAsrManagerLoadTest, WithoutAChunkSizeLooksInTheDefaultFolderFor1120ms) {
    testing::FakeRepositoryService service;
    // With no chunk size, `loadModels()` looks in the default models directory under "1120ms".
    const fs::path folder = MLModelConfigurationUtils::defaultModelsDirectory() / "nemotron-streaming" / "1120ms";
    nemotron::writeNemotronModelFolder(folder, {.script = {{0, 0, {7}}}});
    testing::LogCapture log;
    StreamingNemotronAsrManager manager({}, std::nullopt);
    manager.loadModels();
    EXPECT_FALSE(log.entriesContaining("Using cached Nemotron models at " + folder.string()).empty());
    // The cached folder is used without any request to the server.
    EXPECT_TRUE(service.server().requests().empty());
    manager.appendAudio(nemotron::nemotronMonoBuffer(100));
    EXPECT_EQ(manager.finish(), "w7");
}

}  // namespace
}  // namespace tessaro
