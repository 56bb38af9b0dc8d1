/*
 * Tests MagpieSynthesizer's whole-text and streaming paths against a synthetic backend whose
 * decoder steps and nanocodec output are scripted per chunk, keyed by each chunk's first text
 * token. The fixture writes a scripted model repository, loads an English store and a tokenizer,
 * and builds a synthesizer. Each test then calls synthesize, synthesizeStream or a static helper
 * and checks the samples, the recorded model calls and the log lines. Because every decoded frame
 * holds its own code as the sample value, expected audio is built with frameAudio, faded and
 * joined. Gates, hooks and MagpieNanocodecControl hold or fail chosen chunks to test ordering,
 * failure propagation and cancellation.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/foundation/Json.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThreadProbe.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::tts::magpieEosChannel;
using testing::tts::magpieSpellingTokenId;
using Samples = std::vector<float>;

// Every expected-audio helper below sizes frames by this constant, so the expectations follow the
// model's codec frame length.
constexpr int frameSamples = MagpieConstants::codecSamplesPerFrame;
constexpr size_t pause250Samples = 5512;  // 250 ms at 22,050 Hz, truncated

// The sentences' chunks start with these letters, whose token picks each chunk's script.
const std::string shortA = "Alpha bravo charlie.";  // 46 estimated codes: within the streaming head cap
const std::string longZ =
    "Zulu yankee xray whiskey victor uniform tango sierra romeo quebec papa oscar november.";
const std::string longM =
    "Mike lima kilo juliet india hotel golf foxtrot echo delta charlie bravo alpha zulu yankee.";
const std::string longD =
    "Delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec romeo.";
// ScriptedMagpieDecoding picks a chunk's channel script by its first token, so these ids must
// match what the tokenizer gives each sentence's first letter.
const int32_t tokenA = magpieSpellingTokenId('A');
const int32_t tokenZ = magpieSpellingTokenId('Z');
const int32_t tokenM = magpieSpellingTokenId('M');
const int32_t tokenD = magpieSpellingTokenId('D');

// The nanocodec's first codes (codebook 0) of the chunks, as scripted below.
constexpr int32_t codeA = 100;
// Each code is 100 plus the chunk's first scripted channel: Z's first channel 5 gives 105.
// MagpieNanocodecControl picks out a chunk's nanocodec job by this first code.
constexpr int32_t codeZ = 105;
constexpr int32_t codeM = 108;

// What a scripted chunk of these codes decodes to: 1024 samples per frame, each its code.
Samples frameAudio(const std::vector<int32_t>& codes, double scale = 1.0) {
    Samples samples;
    // The product is formed in double before the cast. With audioScale 0.45/106, code 106 gives
    // about 0.45f, which the quiet normalisation case relies on.
    for (const int32_t code : codes) samples.insert(samples.end(), frameSamples, static_cast<float>(scale * code));
    return samples;
}

// Concatenates the parts in order with nothing between them, so every pause must be passed in as
// an explicit run of zeros.
Samples joined(std::initializer_list<Samples> parts) {
    Samples all;
    for (const Samples& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// maxSteps 20 is longer than any scripted channel list, so scripted chunks end on the end code
// unless a test lowers it. minFrames 0 lets that end code count from the first step. The fixed
// seed keeps repeated runs comparable.
MagpieSynthesisOptions plainOptions(bool peakNormalize = false) {
    MagpieSynthesisOptions options;
    options.maxSteps = 20;
    options.minFrames = 0;
    options.cfgScale = 1.0f;
    options.seed = 3;
    options.peakNormalize = peakNormalize;
    return options;
}

// The defaults give A three frames, Z two and M one. otherChannels scripts D and any chunk whose
// first token has no entry. Tests override a single list with a designated initializer.
struct PipelineScript {
    std::vector<int> channelsA{0, 1, 2, magpieEosChannel};  // codes 100, 101, 102
    std::vector<int> channelsZ{5, 6, magpieEosChannel};     // codes 105, 106
    std::vector<int> channelsM{8, magpieEosChannel};        // code 108
    std::vector<int> otherChannels{7, magpieEosChannel};    // code 107
    double audioScale = 1.0;
};

class MagpieSynthesisPipelineTest : public ::testing::Test {
protected:
    // Clearing the recorded calls makes callCount and encodedFirstTokens count only this test's
    // calls.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Each call rewrites the repository and loads a fresh store, so a synthesizer made with a
    // different script does not share decoding state with earlier ones.
    std::shared_ptr<MagpieSynthesizer> makeSynthesizer(const PipelineScript& script = {}) {
        const fs::path repo = service_.modelsDirectory() / "magpie-tts";
        testing::tts::ScriptedMagpieDecoding decoding;
        decoding.channels = script.otherChannels;
        decoding.channelsByFirstToken = {{tokenA, script.channelsA},
                                         {tokenZ, script.channelsZ},
                                         {tokenM, script.channelsM},
                                         {tokenD, script.otherChannels}};
        decoding.audioScale = script.audioScale;
        // These three models are marked for recording; callCount and encodedFirstTokens read their
        // calls back through recordedCalls.
        decoding.bundleParameters["text_encoder.mlmodelc"] = {{"record", true}};
        decoding.bundleParameters["nanocodec_decoder_v3.mlmodelc"] = {{"record", true}};
        decoding.bundleParameters["decoder_step.mlmodelc"] = {{"record", true}};
        testing::tts::writeScriptedMagpieRepository(repo, decoding);
        auto store = std::make_shared<MagpieModelStore>(service_.modelsDirectory(), platform::ml::ComputeUnits::all,
                                                        std::set<MagpieLanguage>{MagpieLanguage::english},
                                                        MagpieNanocodecPrecision::fp32);
        // The store must be loaded before constants() is read for the tokenizer's text end id on
        // the next line.
        store->loadIfNeeded();
        auto tokenizer = std::make_shared<MagpieTokenizer>(repo / "tokenizer", store->constants()->textEosId);
        return std::make_shared<MagpieSynthesizer>(store, tokenizer);
    }

    static size_t callCount(const std::string& model) {
        return testing::SyntheticBackend::install().recordedCalls(model).size();
    }

    // The first text token of every text-encoder call, in call order.
    static std::vector<int32_t> encodedFirstTokens() {
        std::vector<int32_t> tokens;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("text_encoder")) {
            // Element 0 of text_tokens is the chunk's first token, which also selected its script,
            // so this order shows which chunks were encoded and in what order.
            tokens.push_back(static_cast<int32_t>(call.inputs.multiArray("text_tokens")->value(0)));
        }
        return tokens;
    }

    testing::FakeRepositoryService service_;
};

// A decoder step that fails for the chunk of the given first token, counting down `failed` first.
std::unique_ptr<testing::ScopedPredictionHook> failingDecoderStep(int32_t firstToken,
                                                                  std::shared_ptr<testing::Countdown> failed = {}) {
    // The hook returns without effect for every other chunk, so those chunks still decode. For the
    // matching chunk it counts down first, so a test waiting on the countdown knows the throw is
    // under way.
    return std::make_unique<testing::ScopedPredictionHook>(
        "decoder_step", [firstToken, failed](const platform::ml::FeatureProvider& input) {
            if (static_cast<int32_t>(testing::requireArrayInput(input, "encoder_output").value(0)) != firstToken) return;
            if (failed) failed->countDown();
            throw std::runtime_error("decoder down");
        });
}

// ---- Text synthesis ----

TEST_F(MagpieSynthesisPipelineTest, OneChunkIsTheSingleDecodeOfTheWholeInput) {
    // One synthesizer serves every case and the token call, since nothing scripted changes between
    // them.
    auto synthesizer = makeSynthesizer();
    struct Case {
        const char* name;
        std::string text;
        Samples expected;
    };
    // The leading space stays in the tokenized input, so the text's first token is no letter.
    const std::vector<Case> cases{{"one sentence", shortA, frameAudio({100, 101, 102})},
                                  {"leading space", "  " + shortA, frameAudio({107})}};
    // Each case expects exactly one chunk, logged as such, decoded by a single nanocodec call that
    // logs "nanocodec done in". No "Synthesizing chunk" line appears, unlike the multi-chunk test
    // below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture capture;
        const MagpieSynthesisResult result =
            synthesizer->synthesize(c.text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
        EXPECT_EQ(result.samples, c.expected);
        EXPECT_EQ(result.sampleRate, 22050);
        EXPECT_EQ(result.codeCount, static_cast<int>(c.expected.size()) / frameSamples);
        EXPECT_TRUE(result.finishedOnEos);
        EXPECT_EQ(capture.entriesContaining("Chunker produced 1 chunk(s) from ").size(), 1u);
        EXPECT_EQ(capture.entriesContaining("nanocodec done in ").size(), 1u);
        EXPECT_TRUE(capture.entriesContaining("Synthesizing chunk").empty());
    }
    // Ready tokens of the same text take the same single decode.
    std::vector<int32_t> ids;
    // Spelling ids are built for every character, spaces and the period included. The first id is
    // A's, so the A script applies.
    for (const char character : shortA) ids.push_back(magpieSpellingTokenId(character));
    const MagpieSynthesisResult fromTokens =
        synthesizer->synthesize(MagpiePhonemeTokens{ids, MagpieLanguage::english}, MagpieSpeaker::john, plainOptions());
    EXPECT_EQ(fromTokens.samples, frameAudio({100, 101, 102}));
}

// 107 chars is 20 for shortA, 1 for the space and 86 for longZ. The per-chunk log lines carry
// those lengths and each chunk's code estimate.
TEST_F(MagpieSynthesisPipelineTest, ChunksAreJoinedWithTheirPausesAndNothingAfterTheLast) {
    auto synthesizer = makeSynthesizer();
    const std::string text = shortA + " " + longZ;
    ASSERT_EQ(MagpieChunker::chunk(text, MagpieLanguage::english).size(), 2u);
    testing::LogCapture capture;
    const MagpieSynthesisResult result =
        synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    EXPECT_EQ(result.samples, joined({frameAudio({100, 101, 102}), Samples(pause250Samples, 0.0f),
                                      frameAudio({105, 106})}));
    // Five codes are A's three frames plus Z's two; the pause adds samples but no codes.
    EXPECT_EQ(result.codeCount, 5);
    EXPECT_EQ(result.sampleRate, 22050);
    EXPECT_EQ(encodedFirstTokens(), (std::vector<int32_t>{tokenA, tokenZ}));
    EXPECT_EQ(capture.entriesContaining("Chunker produced 2 chunk(s) from 107-char input (lang=en)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Synthesizing chunk 1/2 (20 chars, est 46 codes)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Synthesizing chunk 2/2 (86 chars, est 198 codes)").size(), 1u);
    EXPECT_TRUE(capture.entriesContaining("nanocodec done in").empty());
}

TEST_F(MagpieSynthesisPipelineTest, JoiningAddsOnlyPositivePausesBetweenChunks) {
    // Only text, a count of one and pauseAfterMs are set, because joinChunkAudio reads only the
    // pause.
    const auto chunk = [](int pauseAfterMs) { return MagpieTextChunk{"x", 1, pauseAfterMs}; };
    struct Case {
        const char* name;
        std::vector<MagpieTextChunk> chunks;
        Samples expected;
    };
    // A chunk's pause is added only when it is positive and the chunk is not the last. In the zero
    // and negative cases the second chunk's 250 falls after the last chunk and is dropped. 1 ms at
    // 22,050 Hz is 22.05 samples, truncated to 22.
    const std::vector<Case> cases{
        {"250 ms", {chunk(250), chunk(250)}, joined({Samples(3, 1.0f), Samples(5512, 0.0f), Samples(2, 2.0f)})},
        {"1 ms truncates to 22", {chunk(1), chunk(0)}, joined({Samples(3, 1.0f), Samples(22, 0.0f), Samples(2, 2.0f)})},
        {"zero", {chunk(0), chunk(250)}, joined({Samples(3, 1.0f), Samples(2, 2.0f)})},
        {"negative", {chunk(-40), chunk(250)}, joined({Samples(3, 1.0f), Samples(2, 2.0f)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MagpieSynthesizer::joinChunkAudio({Samples(3, 1.0f), Samples(2, 2.0f)}, c.chunks), c.expected);
    }
}

// Normalisation targets a peak of 0.9 and scales up as well as down. One gain is taken over the
// joined audio rather than per chunk.
TEST_F(MagpieSynthesisPipelineTest, PeakNormalisationRunsOnceOverTheJoinedAudio) {
    const std::string text = shortA + " " + longZ;
    {
        SCOPED_TRACE("loud: the whole result peaks at 0.9");
        auto synthesizer = makeSynthesizer();
        const MagpieSynthesisResult result =
            synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions(true));
        // One gain for both chunks, from the loudest frame (106) of the second.
        const float gain = 0.9f / 106.0f;
        // Three A frames plus two Z frames plus one 250 ms pause; the final sample is 106 ×
        // 0.9/106 = 0.9.
        ASSERT_EQ(result.samples.size(), 5 * frameSamples + pause250Samples);
        EXPECT_FLOAT_EQ(result.samples.front(), 100.0f * gain);
        EXPECT_FLOAT_EQ(result.samples[3 * frameSamples - 1], 102.0f * gain);
        EXPECT_FLOAT_EQ(result.samples.back(), 0.9f);
    }
    {
        SCOPED_TRACE("quiet: a peak of 0.45 doubles every sample");
        // 0.45/106 scales Z's code 106 to a peak of 0.45, so normalising to 0.9 multiplies every
        // sample, pause zeros included, by exactly 2.
        auto synthesizer = makeSynthesizer({.audioScale = 0.45 / 106.0});
        const Samples plain =
            synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions()).samples;
        ASSERT_FLOAT_EQ(*std::max_element(plain.begin(), plain.end()), 0.45f);
        const Samples normalised =
            synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions(true)).samples;
        ASSERT_EQ(normalised.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_FLOAT_EQ(normalised[i], 2.0f * plain[i]) << i;
    }
}

// Each case lets the other chunk end normally, so the result's flag can come only from the last
// chunk and not from any or all of them.
TEST_F(MagpieSynthesisPipelineTest, FinishedOnEosComesFromTheLastChunk) {
    struct Case {
        const char* name;
        PipelineScript script;
        bool finishedOnEos;
    };
    // maxSteps 4: a chunk without the end code in its first four steps ends on the budget.
    const std::vector<Case> cases{
        {"first ends on the budget, last on the end code", {.channelsA = {0, 1, 2, 3, 4}}, true},
        {"first ends on the end code, last on the budget", {.channelsZ = {5, 6, 7, 8, 9}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto synthesizer = makeSynthesizer(c.script);
        MagpieSynthesisOptions options = plainOptions();
        options.maxSteps = 4;
        const MagpieSynthesisResult result =
            synthesizer->synthesize(shortA + " " + longZ, MagpieSpeaker::john, MagpieLanguage::english, options);
        EXPECT_EQ(result.finishedOnEos, c.finishedOnEos);
    }
}

// Holding A's nanocodec job lets Z's finish first. The result must still place A's audio first, so
// jobs are stored by chunk index, not by completion order.
TEST_F(MagpieSynthesisPipelineTest, NanocodecJobsFinishingOutOfOrderLandInTheirSlots) {
    auto synthesizer = makeSynthesizer();
    testing::tts::MagpieNanocodecControl nanocodec;
    testing::Gate& firstChunk = nanocodec.hold(codeA);
    auto result = std::async(std::launch::async, [&] {
        return synthesizer->synthesize(shortA + " " + longZ, MagpieSpeaker::john, MagpieLanguage::english,
                                       plainOptions());
    });
    // The second chunk's audio is back while the first chunk's job still waits.
    EXPECT_TRUE(nanocodec.waitForFinished(codeZ));
    firstChunk.open();
    ASSERT_EQ(result.wait_for(testing::eventDeadline), std::future_status::ready);
    EXPECT_EQ(result.get().samples, joined({frameAudio({100, 101, 102}), Samples(pause250Samples, 0.0f),
                                            frameAudio({105, 106})}));
    EXPECT_EQ(nanocodec.finished(), (std::vector<int32_t>{codeZ, codeA}));
}

// Each case has one failure and one held job. The call must not throw while the held job still
// runs; it throws only after that job has returned its audio.
TEST_F(MagpieSynthesisPipelineTest, AFailedCallWaitsForItsRunningJobBeforeThrowing) {
    struct Case {
        const char* name;
        int32_t heldChunk;  // the job still running when the call fails
        bool decoderFails;  // else the first chunk's nanocodec call
        std::string message;
    };
    const std::vector<Case> cases{
        {"the first chunk's job fails while the second's runs", codeZ, false, "codec down"},
        {"the second chunk's decoding fails while the first's job runs", codeA, true, "decoder down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto synthesizer = makeSynthesizer();
        testing::tts::MagpieNanocodecControl nanocodec;
        auto decoderFailed = std::make_shared<testing::Countdown>(1);
        std::unique_ptr<testing::ScopedPredictionHook> decoderFailure;
        if (c.decoderFails) {
            decoderFailure = failingDecoderStep(tokenZ, decoderFailed);
        } else {
            nanocodec.fail(codeA, "codec down");
        }
        testing::Gate& held = nanocodec.hold(c.heldChunk);
        auto call = std::async(std::launch::async, [&] {
            synthesizer->synthesize(shortA + " " + longZ, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
        });
        // Waiting for the held job to arrive and for the failure to happen rules out a call that
        // ended before either.
        ASSERT_TRUE(held.waitForArrivals(1));
        ASSERT_TRUE(c.decoderFails ? decoderFailed->waitFor() : nanocodec.waitForFailure(codeA));
        // The failure is in, but the call cannot end while the held job runs.
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        held.open();
        ASSERT_EQ(call.wait_for(testing::eventDeadline), std::future_status::ready);
        try {
            call.get();
            ADD_FAILURE() << "the call did not fail";
        } catch (const std::exception& error) {
            EXPECT_NE(describeError(error).find(c.message), std::string::npos) << describeError(error);
            // The held job had returned its audio before the error reached the caller.
            const auto finished = nanocodec.finished();
            EXPECT_NE(std::find(finished.begin(), finished.end(), c.heldChunk), finished.end());
        }
    }
}

// Ready ids are copied in order, with id 6 at position 2, into a fixed 256-slot text_tokens array
// whose unused tail is 0.
TEST_F(MagpieSynthesisPipelineTest, PhonemeTokensArePaddedOrRefusedWhenTooLong) {
    auto synthesizer = makeSynthesizer();
    const std::vector<int32_t> ids{tokenZ, 5, 6};
    const MagpieSynthesisResult result =
        synthesizer->synthesize(MagpiePhonemeTokens{ids, MagpieLanguage::english}, MagpieSpeaker::john, plainOptions());
    EXPECT_EQ(result.samples, frameAudio({105, 106}));
    const auto calls = testing::SyntheticBackend::install().recordedCalls("text_encoder");
    ASSERT_EQ(calls.size(), 1u);
    const auto tokens = calls[0].inputs.multiArray("text_tokens");
    ASSERT_EQ(tokens->count(), 256);
    EXPECT_EQ(tokens->value(2), 6);
    EXPECT_EQ(tokens->value(255), 0);

    // 256 ids and the end id do not fit.
    const auto error = testing::errorThrownBy<MagpieError>([&] {
        synthesizer->synthesize(MagpiePhonemeTokens{std::vector<int32_t>(256, 5), MagpieLanguage::english},
                                MagpieSpeaker::john, plainOptions());
    });
    EXPECT_EQ(error.kind(), MagpieError::Case::textTooLong);
}

// The end code is scripted from the first step, yet the warm-up runs all 16 decoder steps, so it
// must ignore the script's end code.
TEST_F(MagpieSynthesisPipelineTest, WarmupDecodesSixteenGreedyFramesOnce) {
    // The end code is scripted from the first step on, and the warm-up forbids it throughout.
    auto synthesizer = makeSynthesizer({.otherChannels = {magpieEosChannel}});
    testing::LogCapture capture;
    synthesizer->warmup();
    EXPECT_EQ(callCount("decoder_step"), 16u);
    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::magpieNanocodecModel);
    ASSERT_EQ(calls.size(), 1u);
    const auto tokens = calls[0].inputs.multiArray("tokens");
    // One window of 64: the 16 frames, then the last one repeated.
    ASSERT_EQ(tokens->shape(), (std::vector<int64_t>{1, 2, 64}));
    for (int64_t j = 0; j < 64; ++j) EXPECT_NE(tokens->value({0, 0, j}), MagpieConstants::audioEosId) << j;
    EXPECT_EQ(capture.entriesContaining("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)").size(),
              1u);
}

// ---- Streaming ----

std::vector<MagpieAudioChunk> readChunks(MagpieSynthesizer::AudioChunkStream& stream) {
    // Drains the stream until it ends.
    return testing::readAll(stream);
}

// A chunk's audio faded over 110 samples at each end (5 ms at 22,050 Hz).
Samples faded(Samples samples) {
    // Needs at least 110 samples; every chunk passed here has at least one full frame. Gain i/110
    // at both ends zeroes the first and last sample and leaves the middle unchanged.
    const size_t n = 110;
    for (size_t i = 0; i < n; ++i) {
        const float gain = static_cast<float>(i) / static_cast<float>(n);
        samples[i] *= gain;
        samples[samples.size() - 1 - i] *= gain;
    }
    return samples;
}

// Whitespace-only text chunks to nothing, so the stream ends without one text-encoder call.
TEST_F(MagpieSynthesisPipelineTest, StreamOfTextWithoutChunksEndsEmpty) {
    auto synthesizer = makeSynthesizer();
    auto stream = synthesizer->synthesizeStream("   ", MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    EXPECT_TRUE(readChunks(stream).empty());
    EXPECT_EQ(callCount("text_encoder"), 0u);
}

// peakNormalize is on, yet streamed samples keep their raw values: each item is only edge-faded
// and, if not final, followed by its pause.
TEST_F(MagpieSynthesisPipelineTest, StreamedChunksAreFadedPausedAndNeverNormalised) {
    auto synthesizer = makeSynthesizer();
    {
        SCOPED_TRACE("one chunk");
        auto stream =
            synthesizer->synthesizeStream(shortA, MagpieSpeaker::john, MagpieLanguage::english, plainOptions(true));
        const auto chunks = readChunks(stream);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].samples, faded(frameAudio({100, 101, 102})));
        EXPECT_TRUE(chunks[0].isFinal);
        EXPECT_EQ(chunks[0].sequenceIndex, 0);
        EXPECT_EQ(chunks[0].sampleRate, 22050);
        EXPECT_EQ(chunks[0].text, shortA);
        EXPECT_EQ(chunks[0].codeCount, 3);
        EXPECT_TRUE(chunks[0].finishedOnEos);
    }
    {
        SCOPED_TRACE("two chunks");
        const std::string text = shortA + " " + longZ;
        ASSERT_EQ(MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, 50).size(), 2u);
        auto stream =
            synthesizer->synthesizeStream(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions(true));
        const auto chunks = readChunks(stream);
        ASSERT_EQ(chunks.size(), 2u);
        // The pause follows the fade inside the first item; none follows the last.
        EXPECT_EQ(chunks[0].samples, joined({faded(frameAudio({100, 101, 102})), Samples(pause250Samples, 0.0f)}));
        EXPECT_FALSE(chunks[0].isFinal);
        EXPECT_EQ(chunks[1].samples, faded(frameAudio({105, 106})));
        EXPECT_TRUE(chunks[1].isFinal);
        EXPECT_EQ(chunks[1].sequenceIndex, 1);
        EXPECT_EQ(chunks[1].text, longZ);
        EXPECT_EQ(chunks[1].codeCount, 2);
    }
}

// A 100-sample buffer is shorter than two 110-sample fades, so each fade shrinks to half the
// length. With 50 samples, sample i and sample 99−i both get gain i/50. A one-sample buffer is
// left unchanged.
TEST_F(MagpieSynthesisPipelineTest, EdgeFadeCoversHalfOfAShortChunk) {
    Samples samples(100, 1.0f);
    MagpieSynthesizer::applyEdgeFade(samples, 22050);
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_FLOAT_EQ(samples[i], static_cast<float>(i) / 50.0f) << i;
        EXPECT_FLOAT_EQ(samples[99 - i], static_cast<float>(i) / 50.0f) << i;
    }
    Samples single{1.0f};
    MagpieSynthesizer::applyEdgeFade(single, 22050);
    EXPECT_EQ(single, Samples{1.0f});
}

// Z fails in both cases, either during decoding or in its nanocodec job. The stream yields A's
// item, then the error. M's item is never delivered even though M follows Z in the text.
TEST_F(MagpieSynthesisPipelineTest, AnErrorAtAChunkArrivesAfterTheChunksBeforeIt) {
    const std::string text = shortA + " " + longZ + " " + longM;
    struct Case {
        const char* name;
        bool decoderFails;  // else the nanocodec
        std::string message;
    };
    const std::vector<Case> cases{{"decoding", true, "decoder down"}, {"nanocodec", false, "codec down"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto synthesizer = makeSynthesizer();
        testing::tts::MagpieNanocodecControl nanocodec;
        std::unique_ptr<testing::ScopedPredictionHook> decoderFailure;
        if (c.decoderFails) {
            decoderFailure = failingDecoderStep(tokenZ);
        } else {
            nanocodec.fail(codeZ, "codec down");
        }
        auto stream = synthesizer->synthesizeStream(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
        const auto contents = testing::readStream(stream);
        ASSERT_EQ(contents.elements.size(), 1u);
        EXPECT_EQ(contents.elements[0].sequenceIndex, 0);
        ASSERT_TRUE(contents.error);
        EXPECT_NE(describeError(contents.error).find(c.message), std::string::npos) << describeError(contents.error);
    }
}

// The store has no languages and is never loaded, so the stream reports a MagpieError before
// yielding any chunk.
TEST_F(MagpieSynthesisPipelineTest, StreamWithoutLoadedModelsFailsBeforeAnyChunk) {
    const fs::path repo = service_.modelsDirectory() / "magpie-tts";
    testing::tts::writeScriptedMagpieRepository(repo, {});
    auto store = std::make_shared<MagpieModelStore>(service_.modelsDirectory(), platform::ml::ComputeUnits::all,
                                                    std::set<MagpieLanguage>{}, MagpieNanocodecPrecision::fp32);
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, std::make_shared<MagpieTokenizer>(repo / "tokenizer", 0));
    auto stream = synthesizer->synthesizeStream(shortA, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    const auto contents = testing::readStream(stream);
    EXPECT_TRUE(contents.elements.empty());
    ASSERT_TRUE(contents.error);
    EXPECT_THROW(std::rethrow_exception(contents.error), MagpieError);
}

// Four chunks are needed so that one, D's, remains unstarted when the consumer stops.
TEST_F(MagpieSynthesisPipelineTest, AConsumerThatStopsStopsTheProducerAndLeavesNoThread) {
    const std::string text = shortA + " " + longZ + " " + longM + " " + longD;
    ASSERT_EQ(MagpieChunker::chunkForStreaming(text, MagpieLanguage::english, 50).size(), 4u);
    auto synthesizer = makeSynthesizer();
    testing::ThreadProbe probe;
    testing::Gate producerAtThirdChunk;
    // The hook records the encoder's thread in the probe and blocks the producer at M's chunk, so
    // the stop arrives while the producer is inside the third chunk.
    const testing::ScopedPredictionHook encoder("text_encoder", [&](const platform::ml::FeatureProvider& input) {
        probe.touch();
        if (static_cast<int32_t>(testing::requireArrayInput(input, "text_tokens").value(0)) == tokenM) {
            EXPECT_TRUE(producerAtThirdChunk.pass());
        }
    });
    testing::tts::MagpieNanocodecControl nanocodec;
    testing::Gate& secondChunkAudio = nanocodec.hold(codeZ);

    std::optional<MagpieSynthesizer::AudioChunkStream> stream =
        synthesizer->synthesizeStream(text, MagpieSpeaker::john, MagpieLanguage::english, plainOptions());
    const auto first = testing::nextWithin(*stream);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequenceIndex, 0);
    // The consumer waits for the second chunk's audio; the producer is inside the third chunk.
    ASSERT_TRUE(secondChunkAudio.waitForArrivals(1));
    ASSERT_TRUE(producerAtThirdChunk.waitForArrivals(1));

    // A cancelled scope makes next() throw CancellationError. This is the consumer stopping while
    // Z's audio is still held.
    platform::concurrency::CancellationScope reader;
    reader.cancel();
    EXPECT_THROW(reader.run([&] { stream->next(); }), platform::concurrency::CancellationError);
    // Opening both gates lets the producer and the held job run on; the stream then ends with
    // nothing more, so the cancel stopped production.
    secondChunkAudio.open();
    producerAtThirdChunk.open();
    EXPECT_EQ(testing::nextWithin(*stream), std::nullopt);
    // Destroying the stream must join its threads, which the probe's zero count checks.
    stream.reset();

    // Dropping the stream waited for its threads; the fourth chunk was never started.
    EXPECT_EQ(probe.threadsRunning(), 0);
    // Only A, Z and M reached the text encoder, so the producer stopped before D's chunk.
    EXPECT_EQ(encodedFirstTokens(), (std::vector<int32_t>{tokenA, tokenZ, tokenM}));
}

}  // namespace
}  // namespace tessaro
