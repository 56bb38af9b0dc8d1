/*
 * Drives TdtDecoderV3::decodeWithTimings against synthetic decoder and joint models that record
 * every call. A JointScript gives, per encoder frame, the joint's answers as token, duration bin
 * and confidence; frames left unset are used as blanks. Each decode builds the encoder output from
 * the script and a fresh decoder from the current TdtConfig, but reuses the fixture's
 * TdtDecoderState. That shared state carries lastToken, timeJump, predictorOutput and the hidden
 * arrays from one window to the next. Tests then inspect the frames the joint saw, the tokens fed
 * to the prediction network, the hypothesis and the state written back.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "platform/ml/ModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/SyntheticTdtModels.h"

namespace tessaro {
namespace {

using platform::foundation::Json;
using platform::ml::MultiArray;
using testing::EncoderLayout;
using testing::JointChoice;
using testing::JointScript;

// Blank id handed to the synthetic joint. The decoder is primed with it before the first token.
constexpr int blank = 8192;
// Hidden size shared by the scripted encoder output, the joint options and ASRConfig.
constexpr int64_t hiddenSize = 16;

// A script of frames with no scripted tokens, which the tests use as all-blank windows.
JointScript blanks(size_t frames) { return JointScript(frames); }

// One window to decode; lengths default to the script's frame count.
struct Window {
    JointScript script;
    int64_t sequenceLength = -1;
    int64_t actualFrames = -1;
    // Frames at the window's start already covered; with no timeJump carried over, decoding begins
    // here.
    int context = 0;
    bool isLastChunk = false;
    // Added to each frame index to form timestamps; for example, frame 10 with offset 100 is
    // stamped 110.
    int offset = 0;
    std::optional<Language> language = std::nullopt;
    const TdtDecoderV3::Vocabulary* vocabulary = nullptr;
    EncoderLayout layout = EncoderLayout::timeMajor;
    bool padded = false;
};

class TdtDecoderTest : public ::testing::Test {
protected:
    // Installs the backend and clears its log, so jointFrames and decoderTokens see only this
    // test's calls.
    void SetUp() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Recording is forced on, and the two layers match TdtDecoderState::make(2).
    platform::ml::Model loadDecoder(bool timeMajorOutput = false, Json extra = Json::object()) {
        extra["record"] = true;
        return testing::loadSyntheticTdtDecoder(home.root(), {.layers = 2, .timeMajorOutput = timeMajorOutput, .extra = extra});
    }
    // topK left as null Json gives a joint without top-K outputs, as the "joint without top-K"
    // case relies on.
    platform::ml::Model loadJoint(Json extra = Json::object(), Json topK = Json()) {
        extra["record"] = true;
        testing::SyntheticTdtJointOptions options;
        options.blankId = blank;
        options.encoderHiddenSize = hiddenSize;
        options.topK = std::move(topK);
        options.extra = std::move(extra);
        return testing::loadSyntheticTdtJoint(home.root(), options);
    }

    // A fresh decoder per call picks up any change to tdt, such as maxSymbolsPerStep. The member
    // state persists across calls, the way windows of one recording share it.
    TdtHypothesis decode(const Window& window) {
        TdtDecoderV3 decoder(ASRConfig(16000, tdt, hiddenSize, 1, true, 480000));
        const MultiArray encoder =
            testing::makeScriptedEncoderOutput(window.script, hiddenSize, window.layout, window.padded);
        const auto frames = static_cast<int64_t>(window.script.size());
        return decoder.decodeWithTimings(encoder, window.sequenceLength < 0 ? frames : window.sequenceLength,
                                         window.actualFrames < 0 ? frames : window.actualFrames, decoderModel,
                                         jointModel, state, window.context, window.isLastChunk, window.offset,
                                         window.language, window.vocabulary);
    }

    // The frames the joint was evaluated at, in order.
    std::vector<int> jointFrames() const {
        std::vector<int> frames;
        // The frame is recovered from the encoder_step input of each recorded joint call.
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("JointDecision")) {
            frames.push_back(testing::encoderStepFrame(*call.inputs.featureValue("encoder_step")->multiArrayValue()));
        }
        return frames;
    }
    // The tokens the prediction network was fed, in order.
    std::vector<int> decoderTokens() const {
        std::vector<int> tokens;
        for (const auto& call : testing::SyntheticBackend::install().recordedCalls("Decoder")) {
            tokens.push_back(static_cast<int>(call.inputs.featureValue("targets")->multiArrayValue()->value(0)));
        }
        return tokens;
    }
    // The synthetic decoder adds 1 to the hidden state per step.
    double decoderStepsSinceZero() const { return state.hiddenState.value(0); }

    // Half-open: range(14, 20) yields 14 to 19.
    static std::vector<int> range(int from, int to) {
        std::vector<int> values(static_cast<size_t>(to - from));
        std::iota(values.begin(), values.end(), from);
        return values;
    }
    static std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Declared before the models because their initialisers load bundles under home.root().
    testing::TemporaryHome home;
    TdtConfig tdt = TdtConfig::defaultConfig();
    platform::ml::Model decoderModel = loadDecoder();
    platform::ml::Model jointModel = loadJoint();
    TdtDecoderState state = TdtDecoderState::make(2);
};

TEST_F(TdtDecoderTest, WorkedFramePointerExampleInEveryLayout) {
    struct Case {
        EncoderLayout layout;
        bool padded;
        bool timeMajorDecoderOutput;
    };
    // Each encoder layout appears both padded and unpadded, paired with both decoder output
    // layouts.
    const Case cases[] = {{EncoderLayout::timeMajor, false, false}, {EncoderLayout::hiddenMajor, false, true},
                          {EncoderLayout::timeMajor, true, true}, {EncoderLayout::hiddenMajor, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout == EncoderLayout::timeMajor ? "[1,T,H]" : "[1,H,T]") + (c.padded ? " padded" : "") +
                     (c.timeMajorDecoderOutput ? " [1,1,640]" : " [1,640,1]"));
        // Reloaded for the case's decoder output layout, with the state and the call log reset.
        decoderModel = loadDecoder(c.timeMajorDecoderOutput);
        state = TdtDecoderState::make(2);
        testing::SyntheticBackend::install().clearRecordedCalls();

        JointScript script = blanks(20);
        // Frame 10: A and B both have bin 0, yet B's duration is recorded as 1, because a second
        // zero-duration symbol at a frame moves decoding on one frame.
        script[10] = {{100, 0, 0.8f}, {101, 0, 0.7f}};  // A then B, both with bin 0
        script[12] = {{102, 2, 0.6f}};                  // C with bin 2
        const auto hypothesis =
            decode({.script = script, .context = 10, .offset = 100, .layout = c.layout, .padded = c.padded});

        EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{100, 101, 102}));
        EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{110, 110, 112}));
        EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{0.8f, 0.7f, 0.6f}));
        EXPECT_FLOAT_EQ(hypothesis.score, 0.8f + 0.7f + 0.6f);
        EXPECT_EQ(hypothesis.lastToken, 102);
        // Blanks at 11 and from 14 advance one frame each; C advances two.
        EXPECT_EQ(jointFrames(), concat({10, 10, 11, 12}, range(14, 20)));

        // Primed with the blank, then one step per token.
        EXPECT_EQ(decoderTokens(), (std::vector<int>{blank, 100, 101, 102}));
        EXPECT_EQ(decoderStepsSinceZero(), 4.0);
        // Written back for the next window: decoding ran exactly to the end.
        EXPECT_EQ(state.lastToken, 102);
        // Zero means the frame pointer stopped exactly at frame 20, the window's end.
        EXPECT_EQ(state.timeJump, 0);
        ASSERT_TRUE(state.predictorOutput);
        // The synthetic predictor output carries the last token it was fed.
        EXPECT_EQ(state.predictorOutput->value(0), 102.0);
        // The hypothesis's state has the final arrays and the fields as they were on entry.
        ASSERT_TRUE(hypothesis.decState);
        EXPECT_TRUE(hypothesis.decState->hiddenState.isSameObject(state.hiddenState));
        EXPECT_FALSE(hypothesis.decState->lastToken || hypothesis.decState->predictorOutput ||
                     hypothesis.decState->timeJump);
    }
}

// Trace: frame 0 is a default blank and advances one frame; frame 1 (bin 1) advances one; frame 2
// (bin 3) jumps to 5; token 77 at 5 (bin 4) jumps to 9; frame 9 (bin 2) jumps to 11; frame 11 ends
// the window at 12.
TEST_F(TdtDecoderTest, BlanksAdvanceByTheirDurationAndAtLeastOneFrame) {
    JointScript script = blanks(12);
    script[1] = {{blank, 1}};
    script[2] = {{blank, 3}};
    script[5] = {{77, 4, 0.5f}};
    script[9] = {{blank, 2}};
    const auto hypothesis = decode({.script = script});
    EXPECT_EQ(jointFrames(), (std::vector<int>{0, 1, 2, 5, 9, 11}));
    EXPECT_EQ(hypothesis.ySequence, std::vector<int>{77});
    EXPECT_EQ(hypothesis.timestamps, std::vector<int>{5});
    EXPECT_EQ(hypothesis.tokenDurations, std::vector<int>{4});
    // The blanks never run the prediction network.
    EXPECT_EQ(decoderTokens(), (std::vector<int>{blank, 77}));
    EXPECT_EQ(state.timeJump, 0);
}

TEST_F(TdtDecoderTest, SymbolsPerFrame) {
    JointScript script = blanks(8);
    script[3] = {{50, 0}};
    script[5] = {{51, 1}};
    // A zero-duration token at the last frame (7): a forced advance cannot pass frame 7, so the
    // frame's emissions end as if it had moved on, and decoding reached the window's end.
    JointScript atLastFrame = blanks(8);
    atLastFrame[3] = {{50, 0}};
    atLastFrame[7] = {{52, 0}};
    struct Case {
        const JointScript* script;
        int maxSymbolsPerStep;
        std::vector<int> tokens, timestamps, durations, frames;
    };
    const Case cases[] = {
        // A second zero-duration token at a frame moves on one frame.
        {&script, 10, {50, 50, 51}, {3, 3, 5}, {0, 1, 1}, {0, 1, 2, 3, 3, 4, 5, 6, 7}},
        // The second symbol at frame 3 reaches the limit: forced to min(n + 1, F) = 5.
        {&script, 2, {50, 50, 51}, {3, 3, 5}, {0, 1, 1}, {0, 1, 2, 3, 3, 5, 6, 7}},
        // Every emission is forced on: 3 -> 4, 5 -> min(7, 7).
        {&script, 1, {50, 51}, {3, 5}, {0, 1}, {0, 1, 2, 3, 4, 5, 7}},
        {&atLastFrame, 1, {50, 52}, {3, 7}, {0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {&atLastFrame, 0, {50, 52}, {3, 7}, {0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
        // The default never forces there: a second token at a frame moves on by itself.
        {&atLastFrame, 10, {50, 50, 52}, {3, 3, 7}, {0, 1, 0}, {0, 1, 2, 3, 3, 4, 5, 6, 7, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script == &script ? "tokens at 3 and 5" : "tokens at 3 and the last frame") +
                     ", at most " + std::to_string(c.maxSymbolsPerStep));
        // Read when decode() constructs the decoder. A limit of 0 gives the same result as 1 in
        // these cases.
        tdt.maxSymbolsPerStep = c.maxSymbolsPerStep;
        state = TdtDecoderState::make(2);
        testing::SyntheticBackend::install().clearRecordedCalls();
        const auto hypothesis = decode({.script = *c.script});
        EXPECT_EQ(hypothesis.ySequence, c.tokens);
        EXPECT_EQ(hypothesis.timestamps, c.timestamps);
        EXPECT_EQ(hypothesis.tokenDurations, c.durations);
        EXPECT_EQ(jointFrames(), c.frames);
        EXPECT_EQ(state.lastToken, c.tokens.back());
        EXPECT_EQ(state.timeJump, 0);
    }
}

TEST_F(TdtDecoderTest, TokenLimitStopsTheWindowShort) {
    // 170 frames, each emitting a distinct token with bin 1, so every frame yields one token.
    JointScript script = blanks(170);
    for (int t = 0; t < 170; ++t) script[static_cast<size_t>(t)] = {{1000 + t, 1, 0.5f}};
    const auto hypothesis = decode({.script = script});
    ASSERT_EQ(hypothesis.ySequence.size(), 150u);
    EXPECT_EQ(hypothesis.ySequence.back(), 1149);
    EXPECT_EQ(hypothesis.timestamps.back(), 149);
    // The 151st token (frame 150) is dropped; decoding stopped at frame 151 of 170.
    EXPECT_EQ(state.lastToken, 1149);
    // The frame pointer stopped at 151 of 170: 151 - 170 = -19.
    EXPECT_EQ(state.timeJump, -19);
    EXPECT_EQ(hypothesis.tokenConfidences.size(), 150u);
    // 150 tokens × 0.5 confidence.
    EXPECT_FLOAT_EQ(hypothesis.score, 75.0f);
}

TEST_F(TdtDecoderTest, StartFrame) {
    struct Case {
        std::optional<int> timeJump;
        int context;
        int firstFrame;
    };
    // With a carried jump the start is timeJump + context (0+3 = 3, 5+1 = 6), and a negative sum
    // clamps to 0. With no jump the start is the context. With jump 0 and context 0 the expected
    // start is 25 of 30.
    const Case cases[] = {
        {std::nullopt, 0, 0}, {std::nullopt, 4, 4}, {0, 0, 25}, {0, 3, 3}, {-7, 2, 0}, {5, 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeJump.value_or(-999)) + " + " + std::to_string(c.context));
        state = TdtDecoderState::make(2);
        state.timeJump = c.timeJump;
        testing::SyntheticBackend::install().clearRecordedCalls();
        decode({.script = blanks(30), .context = c.context});
        const auto frames = jointFrames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front(), c.firstFrame);
        EXPECT_EQ(state.timeJump, 0);
    }
}

TEST_F(TdtDecoderTest, NothingToDecodeLeavesTheStateUntouched) {
    struct Case {
        int64_t sequenceLength;
        int64_t actualFrames;
        int timeJump;
    };
    // Fewer than two encoder frames, or a start frame at or past the effective length.
    const Case cases[] = {{0, 30, 3}, {1, 30, 3}, {30, 30, 40}, {30, 12, 10}};
    for (const auto& c : cases) {
        state = TdtDecoderState::make(2);
        state.lastToken = 9;
        state.timeJump = c.timeJump;
        const auto hypothesis = decode({.script = blanks(30), .sequenceLength = c.sequenceLength,
                                        .actualFrames = c.actualFrames, .context = 2});
        EXPECT_TRUE(hypothesis.ySequence.empty() && hypothesis.timestamps.empty());
        EXPECT_FALSE(hypothesis.lastToken);
        EXPECT_EQ(hypothesis.decState->lastToken, 9);
        EXPECT_EQ(state.lastToken, 9);
        EXPECT_EQ(state.timeJump, c.timeJump);
        EXPECT_FALSE(state.predictorOutput);
        EXPECT_EQ(decoderStepsSinceZero(), 0.0);
    }
    // No model was called in any case, not even to prime the predictor.
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls().empty());

    // Below two frames the encoder output is not even looked at.
    TdtDecoderV3 decoder(ASRConfig(16000, tdt, hiddenSize, 1, true, 480000));
    // A two-dimensional array that matches no encoder layout, accepted because a sequence length
    // of 1 stops decoding first.
    const MultiArray flat({1, 5}, platform::ml::MultiArrayDataType::float32);
    const auto hypothesis = decoder.decodeWithTimings(flat, 1, 5, decoderModel, jointModel, state, 0, false, 0);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(hypothesis.decState->lastToken, 9);
}

TEST_F(TdtDecoderTest, FinalFlushCyclesOverItsFramesUntilTheLimits) {
    // 12 encoder frames of which the first 8 are audio: L = 8, last frame 7, view frames 12.
    JointScript tokens = blanks(12);
    // Frames 6, 7 and 8 each emit 60 then 61, both with zero duration.
    for (size_t t : {6, 7, 8}) tokens[t] = {{60, 0}, {61, 0}};
    struct Case {
        const char* name;
        JointScript script;
        std::vector<int> tokens;
        std::vector<int> flushFrames;
    };
    const Case cases[] = {
        // Main loop: 60 and 61 at frame 6, 60 at 7 (61 would advance to L); then ten flush steps
        // alternate the two tokens over frames 8, 7, 6.
        {"tokens", tokens, {60, 61, 60, 61, 60, 61, 60, 61, 60, 61, 60, 61, 60}, {8, 7, 6, 8, 7, 6, 8, 7, 6, 8}},
        // Five blanks in a row end the flush.
        {"blanks", blanks(12), {}, {8, 7, 6, 8, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::make(2);
        testing::SyntheticBackend::install().clearRecordedCalls();
        // Offset 40 puts the last audio frame, 7, at timestamp 47.
        const auto hypothesis =
            decode({.script = c.script, .actualFrames = 8, .isLastChunk = true, .offset = 40});
        EXPECT_EQ(hypothesis.ySequence, c.tokens);
        const auto frames = jointFrames();
        ASSERT_GE(frames.size(), c.flushFrames.size());
        // Only the tail is compared, so the main loop's frames need not be listed.
        EXPECT_EQ(std::vector<int>(frames.end() - static_cast<ptrdiff_t>(c.flushFrames.size()), frames.end()),
                  c.flushFrames);
        // Flushed tokens are stamped at the last frame.
        for (size_t i = 3; i < hypothesis.timestamps.size(); ++i) EXPECT_EQ(hypothesis.timestamps[i], 47);
        // A last chunk ends the carry.
        EXPECT_FALSE(state.predictorOutput);
        EXPECT_FALSE(state.timeJump);
        EXPECT_EQ(state.lastToken, c.tokens.empty() ? std::nullopt : std::optional<int>(c.tokens.back()));
    }
}

TEST_F(TdtDecoderTest, PunctuationClearsTheCachedPredictorOutput) {
    // The expectations treat the first three ids as punctuation and 42 as an ordinary token.
    for (int token : {7883, 7952, 7948, 42}) {
        SCOPED_TRACE(token);
        const bool isPunctuation = token != 42;
        state = TdtDecoderState::make(2);
        JointScript script = blanks(10);
        script[2] = {{token, 1}};
        decode({.script = script});
        EXPECT_EQ(state.lastToken, token);
        EXPECT_EQ(state.predictorOutput.has_value(), !isPunctuation);

        // The next window feeds the last token again only when nothing was cached.
        testing::SyntheticBackend::install().clearRecordedCalls();
        decode({.script = blanks(10), .context = 2});
        // Punctuation left nothing cached, so the next window runs the predictor on the carried
        // token. For 42 the cached output is reused, with no decoder call.
        EXPECT_EQ(decoderTokens(), isPunctuation ? std::vector<int>{token} : std::vector<int>{});
    }
}

TEST_F(TdtDecoderTest, ScriptFilterKeepsTokensInTheLanguagesScript) {
    const TdtDecoderV3::Vocabulary vocabulary = {
        {300, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},  // Cyrillic
        {301, "\xE2\x96\x81pri"},
    };
    // The joint's top-K offers 300 and 301 with logits 2.0 and 1.0.
    const Json topK = {{"300", {{"ids", {300, 301}}, {"logits", {2.0, 1.0}}}}};
    JointScript script = blanks(5);
    script[0] = {{300, 1, 0.9f}};  // first evaluation of a step
    script[2] = {{300, 1, 0.9f}};  // found by the blank run from frame 1
    // Softmax of 301 against 300: e^1 / (e^2 + e^1) = e^-1 / (1 + e^-1), about 0.269.
    const float candidateProbability = std::exp(-1.0f) / (1.0f + std::exp(-1.0f));
    struct Case {
        const char* name;
        Json jointExtra;
        Json topK;
        std::optional<Language> language;
        std::vector<int> tokens;
        float confidence;
    };
    const Case cases[] = {
        {"polish", Json::object(), topK, Language::polish, {301, 301}, candidateProbability},
        {"russian keeps Cyrillic", Json::object(), topK, Language::russian, {300, 300}, 0.9f},
        {"no language: top-K never read", {{"topKIdsOnly", true}}, topK, std::nullopt, {300, 300}, 0.9f},
        {"joint without top-K", Json::object(), Json(), Language::polish, {300, 300}, 0.9f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jointModel = loadJoint(c.jointExtra, c.topK);
        state = TdtDecoderState::make(2);
        const auto hypothesis = decode({.script = script, .language = c.language, .vocabulary = &vocabulary});
        EXPECT_EQ(hypothesis.ySequence, c.tokens);
        for (float confidence : hypothesis.tokenConfidences) EXPECT_FLOAT_EQ(confidence, c.confidence);
        // In every case: token at frame 0 (bin 1), blank at 1, token at 2.
        EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{0, 2}));
    }
}

TEST_F(TdtDecoderTest, Failures) {
    JointScript script = blanks(6);
    script[1] = {{70, 1}};
    JointScript badBin = script;
    // Bin 5 is outside the configured duration bins and is rejected at frame 3.
    badBin[3] = {{71, 5}};
    struct Case {
        Json decoderExtra;
        Json jointExtra;
        JointScript script;
        std::optional<Language> language;
        std::string message;
    };
    const Case cases[] = {
        {{{"dropOutputs", {"decoder"}}}, Json::object(), script, std::nullopt, "Invalid decoder output"},
        {Json::object(), {{"dropOutputs", {"duration"}}}, script, std::nullopt, "Joint decision output missing duration"},
        {Json::object(), {{"topKLogitsOnly", true}}, script, Language::english,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {Json::object(), Json::object(), badBin, std::nullopt, "Duration bin index out of range: 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        decoderModel = loadDecoder(false, c.decoderExtra);
        jointModel = loadJoint(c.jointExtra, Json::object());
        state = TdtDecoderState::make(2);
        const auto error =
            testing::errorThrownBy<ASRError>([&] { decode({.script = c.script, .language = c.language}); });
        // All shape and range errors surface as processingFailed, each with its own detail text.
        EXPECT_EQ(error.kind(), ASRError::Case::processingFailed);
        EXPECT_EQ(error.detail(), c.message);
    }

    // A failing prediction surfaces as the runtime's own error.
    decoderModel = loadDecoder();
    // A prediction failure is not wrapped: it reaches the caller as ModelError carrying the
    // runtime's message.
    jointModel = loadJoint({{"failPrediction", "joint exploded"}});
    const auto error = testing::errorThrownBy<platform::ml::ModelError>([&] { decode({.script = script}); });
    EXPECT_NE(std::string(error.what()).find("joint exploded"), std::string::npos) << error.what();
}

TEST_F(TdtDecoderTest, CancelledTaskStopsBeforeTheJoint) {
    platform::concurrency::CancellationScope scope;
    scope.cancel();
    // The scope is already cancelled, so decoding throws before the joint is called even once.
    EXPECT_THROW(scope.run([&] { decode({.script = blanks(10)}); }), platform::concurrency::CancellationError);
    EXPECT_TRUE(jointFrames().empty());
}

TEST(TdtDecoderV2, UsesBlank1024) {
    TdtConfig tdt = TdtConfig::defaultConfig();
    const ASRConfig v3(16000, tdt, 512, 3, false, 100);
    // Built from a config with another blank id, V2 substitutes 1024 and keeps every other field
    // checked below.
    const TdtDecoderV2 fromV3(v3);
    EXPECT_EQ(fromV3.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(fromV3.config.encoderHiddenSize, 512);
    EXPECT_EQ(fromV3.config.parallelChunkConcurrency, 3);
    EXPECT_FALSE(fromV3.config.streamingEnabled);
    EXPECT_EQ(fromV3.config.tdtConfig.durationBins, tdt.durationBins);
    tdt.blankId = 1024;
    // The sample rate also passes through unchanged.
    EXPECT_EQ(TdtDecoderV2(ASRConfig(8000, tdt, 1024, 1, true, 5)).config.sampleRate, 8000);
}

}  // namespace
}  // namespace tessaro
