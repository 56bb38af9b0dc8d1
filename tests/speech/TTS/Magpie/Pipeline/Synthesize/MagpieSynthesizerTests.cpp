/*
 * These tests drive MagpieSynthesizer::synthesizeFrames against a synthetic backend that plays a
 * scripted Magpie repository. makeStore writes that repository into the fake service's models
 * directory and turns on recording for the text encoder, prefill and step bundles. Tests then
 * count and inspect each model's recorded inputs through calls(). SetUp clears the recordings, and
 * any test that builds several stores in a loop clears them again after each case. LogCapture
 * checks the timing, end-code, fallback and warning lines the synthesizer logs.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieFixtures.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;

// eosChannel is the scripted channel whose step tries to draw the end code; eosCode is the audio
// end id that drawn codes are compared against.
constexpr int eosChannel = testing::tts::magpieEosChannel;
constexpr int32_t eosCode = MagpieConstants::audioEosId;

// This is the same config the scripted repository is written from, so dModel and the embedding
// tables read here match what the models used.
MagpieModelConfig synthesizerConfig() { return testing::tts::scriptedMagpieConfig(); }

struct ModelSetup {
    bool scripted = true;               // scripted sampler weights with zero embeddings
    // When false, the repository has no decoder_prefill, and the step model has to fill the
    // speaker context itself.
    bool prefillModel = true;
    // When true, decoder_step refuses output backings, which sends the synthesizer down its
    // fresh-allocation fallback.
    bool refuseBackings = false;
    std::vector<int> channels{0};       // one per loop step, the last repeated
};

class MagpieSynthesizerTest : public ::testing::Test {
protected:
    // Recordings are cleared so each test counts only the calls it makes itself.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // The store is built with all compute units, an empty language set and fp32 nanocodec. Pass
    // load = false to keep it unloaded for the notInitialized case.
    std::shared_ptr<MagpieModelStore> makeStore(const ModelSetup& setup, bool load = true) {
        const fs::path repo = service_.modelsDirectory() / "magpie-tts";
        testing::tts::ScriptedMagpieDecoding decoding;
        decoding.channels = setup.channels;
        decoding.prefillModel = setup.prefillModel;
        decoding.scriptedCodes = setup.scripted;
        Json step{{"record", true}};
        // The refusal flag is set only on request, so every other store accepts backings.
        if (setup.refuseBackings) step["refuseOutputBackings"] = true;
        decoding.bundleParameters["decoder_step.mlmodelc"] = step;
        decoding.bundleParameters["decoder_prefill.mlmodelc"] = {{"record", true}};
        decoding.bundleParameters["text_encoder.mlmodelc"] = {{"record", true}};
        testing::tts::writeScriptedMagpieRepository(repo, decoding);
        auto store = std::make_shared<MagpieModelStore>(service_.modelsDirectory(), platform::ml::ComputeUnits::all,
                                                        std::set<MagpieLanguage>{}, MagpieNanocodecPrecision::fp32);
        if (load) store->loadIfNeeded();
        return store;
    }

    // A synthesizer of the store; these tests hand it ready tokens, so its tokenizer reads nothing.
    static MagpieSynthesizer synthesizerOf(std::shared_ptr<MagpieModelStore> store) {
        return MagpieSynthesizer(std::move(store), std::make_shared<MagpieTokenizer>(fs::path("unused"), 0));
    }

    // The text has five real tokens, ids 10 to 14 with mask 1.0, and the rest is padded with id 0
    // and mask 0 up to maxTextLength. Position 4 is the last real token, which the guidance test
    // reads in encoder_mask.
    static MagpieTokenizedText tokenized() {
        MagpieTokenizedText text;
        text.paddedIds.assign(MagpieConstants::maxTextLength, 0);
        text.mask.assign(MagpieConstants::maxTextLength, 0.0f);
        for (int i = 0; i < 5; ++i) {
            text.paddedIds[static_cast<size_t>(i)] = 10 + i;
            text.mask[static_cast<size_t>(i)] = 1.0f;
        }
        text.realLength = 5;
        return text;
    }

    // The seed is fixed at 7 so unscripted draws repeat from run to run. A cfgScale of 1.0 gives a
    // single pass per step.
    static MagpieSynthesisOptions options(int maxSteps, int minFrames = 0, float cfgScale = 1.0f) {
        MagpieSynthesisOptions options;
        options.maxSteps = maxSteps;
        options.minFrames = minFrames;
        options.cfgScale = cfgScale;
        options.seed = 7;
        return options;
    }

    static std::vector<testing::SyntheticBackend::RecordedCall> calls(const std::string& model) {
        return testing::SyntheticBackend::install().recordedCalls(model);
    }

    // The codes a scripted step on the channel draws.
    static std::vector<std::vector<int32_t>> rowsFor(const std::vector<int>& channels) {
        // There is one row per codebook, and each channel adds one code to both rows, in step
        // order.
        std::vector<std::vector<int32_t>> rows(2);
        for (const int channel : channels) {
            for (int c = 0; c < 2; ++c) rows[static_cast<size_t>(c)].push_back(testing::tts::magpieScriptedCode(channel, c));
        }
        return rows;
    }

    // The fake service's models directory is where makeStore writes the repository and where the
    // store reads it.
    testing::FakeRepositoryService service_;
};

// Example: with channels {0, 1, eos, 3, 4, 5}, maxSteps 6 and minFrames 3, step 2 has only 2
// frames, so the end code is forbidden and another code is drawn. The loop then runs all 6 steps
// and does not finish on the end code. With {eos} repeated, minFrames 4 and maxSteps 4, the step
// limit stops the loop first.
TEST_F(MagpieSynthesizerTest, StopsOnTheEndCodeOnlyFromMinFramesOn) {
    struct Case {
        const char* name;
        std::vector<int> channels;
        int maxSteps;
        int minFrames;
        int frames;
        bool finishedOnEos;
    };
    const std::vector<Case> cases{
        {"end code at step 4", {0, 1, 2, 3, eosChannel}, 10, 0, 4, true},
        {"end code at minFrames", {0, 1, 2, eosChannel}, 10, 3, 3, true},
        {"end code before minFrames", {0, 1, eosChannel, 3, 4, 5}, 6, 3, 6, false},
        {"maxSteps reached", {0, 1, 2, 3, 4, 5, 6}, 5, 0, 5, false},
        {"minFrames at maxSteps", {eosChannel}, 4, 4, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh store scripted with its own channels.
        MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.channels = c.channels}));
        testing::LogCapture capture;
        const ChunkFrames frames = synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john,
                                                                options(c.maxSteps, c.minFrames));
        EXPECT_EQ(frames.numFrames, c.frames);
        EXPECT_EQ(frames.finishedOnEos, c.finishedOnEos);
        ASSERT_EQ(frames.codebookRows.size(), 2u);
        ASSERT_EQ(frames.codebookRows[0].size(), static_cast<size_t>(c.frames));
        ASSERT_EQ(frames.codebookRows[1].size(), static_cast<size_t>(c.frames));
        for (int t = 0; t < c.frames; ++t) {
            // The list repeats its last channel once t runs past its end.
            const int channel = c.channels[std::min<size_t>(static_cast<size_t>(t), c.channels.size() - 1)];
            if (channel == eosChannel) {
                // Forbidden there: some other code, never the end code.
                EXPECT_NE(frames.codebookRows[0][static_cast<size_t>(t)], eosCode) << t;
                continue;
            }
            EXPECT_EQ(frames.codebookRows[0][static_cast<size_t>(t)], 100 + channel) << t;
            EXPECT_EQ(frames.codebookRows[1][static_cast<size_t>(t)], 300 + channel) << t;
        }
        // The end-code line shows up only when the run finished on it, and its step number equals
        // the frame count.
        EXPECT_EQ(capture.entriesContaining("EOS at step " + std::to_string(c.frames)).size(),
                  c.finishedOnEos ? 1u : 0u);
        EXPECT_EQ(capture.entriesContaining("text_encoder done in ").size(), 1u);
        EXPECT_EQ(capture.entriesContaining("AR loop: " + std::to_string(c.frames) + " frames in ").size(), 1u);
        // Finishing on the end code costs one extra decoder_step, the one that drew it without
        // adding a frame. The first case has 4 frames and makes 5 step calls.
        EXPECT_EQ(calls("decoder_step").size(), static_cast<size_t>(c.finishedOnEos ? c.frames + 1 : c.frames));
        // Recordings from this case would otherwise add to the next case's step count.
        testing::SyntheticBackend::install().clearRecordedCalls();
    }
}

// All three cases end with zero frames. A negative maxSteps is handled like 0, and an end code at
// step 0 with no minFrames stops before any frame exists.
TEST_F(MagpieSynthesizerTest, NoFrameIsAnError) {
    struct Case {
        const char* name;
        std::vector<int> channels;
        int maxSteps;
    };
    const std::vector<Case> cases{{"maxSteps 0", {0}, 0}, {"negative maxSteps", {0}, -3},
                                  {"end code at step 0", {eosChannel}, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.channels = c.channels}));
        const auto error = testing::errorThrownBy<MagpieError>(
            [&] { synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(c.maxSteps)); });
        EXPECT_EQ(error.kind(), MagpieError::Case::inferenceFailed);
        EXPECT_EQ(error.text(), "synthesize");
        EXPECT_EQ(error.secondText(), "no audio frames generated");
    }
}

// The weights here are unscripted random ones. Step s has to feed the mean, over both codebooks,
// of the embedding rows for the codes drawn at step s - 1. Step 0 uses the BOS id in both
// codebooks.
TEST_F(MagpieSynthesizerTest, EachStepEmbedsTheMeanOfThePreviousCodesRows) {
    MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.scripted = false}));
    const MagpieModelConfig config = synthesizerConfig();
    // The end code stays forbidden, so both steps run whatever the random weights draw.
    const ChunkFrames frames = synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(2, 2));
    ASSERT_EQ(frames.numFrames, 2);
    const auto steps = calls("decoder_step");
    ASSERT_EQ(steps.size(), 2u);
    const std::vector<std::vector<int32_t>> previous{{MagpieConstants::audioBosId, MagpieConstants::audioBosId},
                                                     {frames.codebookRows[0][0], frames.codebookRows[1][0]}};
    for (size_t s = 0; s < 2; ++s) {
        const auto embed = steps[s].inputs.multiArray("audio_embed");
        ASSERT_TRUE(embed.has_value());
        ASSERT_EQ(embed->shape(), std::vector<int64_t>({1, 1, config.dModel}));
        for (int j = 0; j < config.dModel; ++j) {
            float sum = 0;
            for (size_t c = 0; c < 2; ++c) {
                // Each codebook's embedding table is flat by code, so code k's vector begins at k
                // * dModel.
                const auto row = static_cast<size_t>(previous[s][c] * config.dModel + j);
                sum += testing::magpieAudioEmbedding(config, static_cast<int>(c))[row];
            }
            // Halving the two-codebook sum gives their mean.
            EXPECT_FLOAT_EQ(static_cast<float>(embed->value(j)), sum * 0.5f) << s << " " << j;
        }
    }
}

// A cfgScale of 1.0 runs one cache and 2.5 runs two. The conditional prefill carries aria's
// speaker embedding and the unconditional one carries zeros. Step calls alternate conditional and
// unconditional, so step s sits at s * passes and s * passes + 1. There are four steps: three
// frames plus the step that drew the end code.
TEST_F(MagpieSynthesizerTest, GuidanceRunsASecondCacheWithASilentSpeaker) {
    const std::vector<int> channels{0, 1, 2, eosChannel};
    const MagpieModelConfig config = synthesizerConfig();
    for (const float cfgScale : {1.0f, 2.5f}) {
        SCOPED_TRACE(cfgScale);
        MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.channels = channels}));
        const ChunkFrames frames =
            synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::aria, options(10, 0, cfgScale));
        EXPECT_EQ(frames.codebookRows, rowsFor({0, 1, 2}));
        EXPECT_TRUE(frames.finishedOnEos);
        const size_t passes = cfgScale == 1.0f ? 1 : 2;
        const auto prefills = calls("decoder_prefill");
        ASSERT_EQ(prefills.size(), passes);
        // The conditional prefill's audio_embed has to equal speaker table 2, element by element.
        const std::vector<float> speaker = testing::magpieSpeakerEmbedding(config, 2);
        for (size_t i = 0; i < speaker.size(); ++i) {
            ASSERT_EQ(prefills[0].inputs.multiArray("audio_embed")->value(static_cast<int64_t>(i)), speaker[i]) << i;
            if (passes == 2) {
                ASSERT_EQ(prefills[1].inputs.multiArray("audio_embed")->value(static_cast<int64_t>(i)), 0.0) << i;
            }
        }
        const auto steps = calls("decoder_step");
        ASSERT_EQ(steps.size(), 4 * passes);
        for (size_t s = 0; s < 4; ++s) {
            const auto conditional = steps[s * passes].inputs.multiArray("encoder_mask");
            EXPECT_EQ(conditional->value(4), 1.0);
            if (passes == 1) continue;
            const auto& uncond = steps[s * passes + 1].inputs;
            // The unconditional pass keeps mask position 0 but masks position 4, which is still
            // unmasked in the conditional pass.
            EXPECT_EQ(uncond.multiArray("encoder_mask")->value(0), 1.0);
            EXPECT_EQ(uncond.multiArray("encoder_mask")->value(4), 0.0);
            const auto a = steps[s * passes].inputs.multiArray("audio_embed");
            const auto b = uncond.multiArray("audio_embed");
            // Both passes get the same audio embedding from the previous codes.
            for (int j = 0; j < config.dModel; ++j) ASSERT_EQ(a->value(j), b->value(j)) << s << " " << j;
        }
        testing::SyntheticBackend::install().clearRecordedCalls();
    }
}

// A store that refuses backings has to draw exactly the codes of one that accepts them. The debug
// line is logged once per cache: once without guidance and twice with it. The capture covers both
// runs, but the accepted run is checked first to log nothing.
TEST_F(MagpieSynthesizerTest, RejectedBackingsFallBackOncePerCacheWithTheSameFrames) {
    const std::vector<int> channels{3, 1, 4, 1, 5, eosChannel};
    for (const float cfgScale : {1.0f, 2.5f}) {
        SCOPED_TRACE(cfgScale);
        MagpieSynthesizer accepted = synthesizerOf(makeStore({.channels = channels}));
        testing::LogCapture capture;
        const ChunkFrames plain = accepted.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(10, 0, cfgScale));
        EXPECT_TRUE(capture.entriesContaining("outputBackings rejected").empty());
        MagpieSynthesizer refused = synthesizerOf(makeStore({.refuseBackings = true, .channels = channels}));
        const ChunkFrames fallback =
            refused.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(10, 0, cfgScale));
        EXPECT_EQ(fallback.codebookRows, plain.codebookRows);
        EXPECT_EQ(fallback.codebookRows, rowsFor({3, 1, 4, 1, 5}));
        const auto lines = capture.entriesContaining("decoder_step outputBackings rejected (");
        ASSERT_EQ(lines.size(), cfgScale == 1.0f ? 1u : 2u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.type, platform::system::LogType::debug);
            EXPECT_NE(line.message.find("); switching to fresh-alloc fallback for the rest of the run"),
                      std::string::npos);
        }
    }
}

// At cfgScale 2.0 both caches fill their context through step calls, and the prefill log line is
// tagged as the slow loop.
TEST_F(MagpieSynthesizerTest, WithoutThePrefillModelTheStepFillsTheContext) {
    const std::vector<int> channels{2, 7, eosChannel};
    MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.prefillModel = false, .channels = channels}));
    testing::LogCapture capture;
    const ChunkFrames frames = synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(10, 0, 2.0f));
    EXPECT_EQ(frames.codebookRows, rowsFor({2, 7}));
    const auto lines = capture.entriesContaining("Prefill done in ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("s (slow loop)"), std::string::npos) << lines[0].message;
    // Three context positions per cache, then two passes for each of the three steps.
    EXPECT_EQ(calls("decoder_step").size(), 2u * 3u + 2u * 3u);
}

TEST_F(MagpieSynthesizerTest, TheCacheBoundsTheSteps) {
    // 32 positions, 3 taken by the speaker context: 29 steps fit, never the 40 asked for.
    MagpieSynthesizer synthesizer = synthesizerOf(makeStore({.channels = {6}}));
    testing::LogCapture capture;
    const ChunkFrames frames = synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(40));
    EXPECT_EQ(frames.numFrames, 29);
    EXPECT_FALSE(frames.finishedOnEos);
    // The single error-level line names both the requested step count and the cache positions
    // left.
    const auto warnings = capture.messages(platform::system::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("maxSteps 40"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("29 cache positions"), std::string::npos) << warnings[0];
}

// An out-of-range speaker fails with invalidSpeakerIndex, and an unloaded store fails with
// notInitialized. Neither case reaches any model.
TEST_F(MagpieSynthesizerTest, RefusesBeforeAnyModelRuns) {
    {
        MagpieSynthesizer synthesizer = synthesizerOf(makeStore({}));
        const auto error = testing::errorThrownBy<MagpieError>([&] {
            synthesizer.synthesizeFrames(tokenized(), static_cast<MagpieSpeaker>(5), options(10));
        });
        EXPECT_EQ(error.kind(), MagpieError::Case::invalidSpeakerIndex);
    }
    {
        MagpieSynthesizer synthesizer = synthesizerOf(makeStore({}, false));
        const auto error = testing::errorThrownBy<MagpieError>(
            [&] { synthesizer.synthesizeFrames(tokenized(), MagpieSpeaker::john, options(10)); });
        EXPECT_EQ(error.kind(), MagpieError::Case::notInitialized);
    }
    EXPECT_TRUE(calls("").empty());
}

}  // namespace
}  // namespace tessaro
