/*
 * Drives RnntDecoder::decodeWithEOU over a synthetic encoder output of five frames. The decoder
 * and joint models are loaded from a folder the test helpers write, and a synthetic backend runs
 * them and records every call. A script chooses which tokens the joint emits on each chunk and
 * frame. The tests count decoder and joint calls, read the tokens, the end-of-utterance flag and
 * the last token, and inspect the recurrent state. They cover the greedy frame loop and its
 * limits, how the decoder output is shaped for the joint, state carried across calls until
 * resetState, and state left untouched by a failing decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "speech/ModelNames.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/streaming/EouBundles.h"

namespace tessaro {
namespace {

namespace eou = testing::eou;
using platform::ml::Model;
using platform::ml::MultiArray;

// An encoder output [1, 2, 5] of chunk 0 whose frame t holds (0, t), as the synthetic encoder gives.
MultiArray fiveFrameEncoderOutput() {
    return testing::makeMultiArray({1, 2, 5}, testing::f32, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
}

std::vector<eou::JointScriptEntry> oneTokenPerFrame() {
    std::vector<eou::JointScriptEntry> script;
    // Frame t of chunk 0 emits token 10 + t, so tokens 10 to 14 show which frames were decoded.
    for (int64_t t = 0; t < 5; ++t) script.push_back({0, t, {10 + t}});
    return script;
}

class RnntDecoderTest : public ::testing::Test {
protected:
    RnntDecoder makeDecoder(const eou::EouBundleOptions& options) {
        const auto folder = home_.root() / "models";
        eou::writeEouModelFolder(folder, options);
        // Recorded calls are cleared for each decoder made, so each case counts from zero.
        testing::SyntheticBackend::install().clearRecordedCalls();
        return RnntDecoder(Model::load(folder / ModelNames::ParakeetEOU::decoderFile),
                           Model::load(folder / ModelNames::ParakeetEOU::jointFile));
    }
    static size_t callsOf(const std::string& model) {
        return testing::SyntheticBackend::install().recordedCalls(model).size();
    }
    testing::TemporaryHome home_;
};

TEST_F(RnntDecoderTest, DecodesChunksGreedily) {
    struct Case {
        std::string name;
        std::vector<eou::JointScriptEntry> script;
        int64_t skipFrames;
        std::optional<int64_t> validOutLen;
        std::vector<int64_t> tokens;
        bool isEou;
        size_t predictions;
        int32_t lastToken;
    };
    // A frame with a token costs two joint calls: one for the token and one for the blank that
    // ends the frame. So validOutLen 2 costs 4 calls, all five frames cost 10, and all blanks cost
    // 5. validOutLen past 5 is held to the five frames, and skipFrames equal to validOutLen
    // decodes nothing. A frame is left after two tokens, so 9 is never reached. The
    // end-of-utterance token stops decoding at once; it is neither in tokenIds nor lastToken.
    const std::vector<Case> cases = {
        {"validOutLen 2 of 5 frames", oneTokenPerFrame(), 0, 2, {10, 11}, false, 4, 11},
        {"validOutLen absent", oneTokenPerFrame(), 0, std::nullopt, {10, 11, 12, 13, 14}, false, 10, 14},
        {"validOutLen beyond the frames", oneTokenPerFrame(), 0, 8, {10, 11, 12, 13, 14}, false, 10, 14},
        {"skipFrames at the end frame", oneTokenPerFrame(), 2, 2, {}, false, 0, RnntDecoder::blankId},
        {"blank everywhere", {}, 0, std::nullopt, {}, false, 5, RnntDecoder::blankId},
        {"two tokens leave the frame", {{0, 0, {7, 8, 9}}}, 0, 1, {7, 8}, false, 2, 8},
        {"end of utterance on frame 0", {{0, 0, {eou::endOfUtterance}}, {0, 1, {5}}}, 0, std::nullopt, {}, true, 1,
         RnntDecoder::blankId},
        {"end of utterance after a token", {{0, 0, {5, eou::endOfUtterance}}, {0, 1, {6}}}, 0, std::nullopt, {5}, true,
         2, 5},
    };
    for (const Case& c : cases) {
        RnntDecoder decoder = makeDecoder({.script = c.script});
        const auto result = decoder.decodeWithEOU(fiveFrameEncoderOutput(), 99, c.skipFrames, c.validOutLen);
        EXPECT_EQ(result.tokenIds, c.tokens) << c.name;
        EXPECT_EQ(result.eouDetected, c.isEou) << c.name;
        EXPECT_EQ(callsOf("decoder"), c.predictions) << c.name;
        EXPECT_EQ(callsOf("joint_decision"), c.predictions) << c.name;
        EXPECT_EQ(decoder.lastToken(), c.lastToken) << c.name;
        // The synthetic decoder adds 1 per emitted token to the state.
        EXPECT_EQ(decoder.hState().value(0), static_cast<double>(c.tokens.size())) << c.name;
        // Both states count only emitted tokens, so blank, skipped and end-of-utterance steps
        // leave them as they were.
        EXPECT_EQ(decoder.cState().value(639), static_cast<double>(c.tokens.size())) << c.name;
    }
}

TEST_F(RnntDecoderTest, PassesTheDecoderStepOnByItsShape) {
    struct Case {
        int64_t steps;
        int64_t rank;
        std::vector<int64_t> jointShape;
    };
    // A rank 3 decoder output reaches the joint as the single step [1, 4, 1], whether it has one
    // or three steps. A rank 2 output is passed as [1, 4].
    for (const Case& c : {Case{1, 3, {1, 4, 1}}, Case{3, 3, {1, 4, 1}}, Case{2, 2, {1, 4}}}) {
        RnntDecoder decoder = makeDecoder({.decoderSteps = c.steps, .decoderRank = c.rank});
        decoder.decodeWithEOU(fiveFrameEncoderOutput(), 0, 0, 1);
        const auto calls = testing::SyntheticBackend::install().recordedCalls("joint_decision");
        ASSERT_EQ(calls.size(), 1u);
        const auto step = calls[0].inputs.featureValue("decoder_step")->multiArrayValue().value();
        EXPECT_EQ(step.shape(), c.jointShape) << c.steps << " steps, rank " << c.rank;
        // The first value of the step passed on equals blankId, the token the first prediction
        // starts from.
        EXPECT_EQ(step.value(0), RnntDecoder::blankId);
        const auto frame = calls[0].inputs.featureValue("encoder_step")->multiArrayValue().value();
        // The joint gets one encoder frame at a time: a [1, 2, 1] slice of the [1, 2, 5] output.
        EXPECT_EQ(frame.shape(), (std::vector<int64_t>{1, 2, 1}));
    }
}

TEST_F(RnntDecoderTest, CarriesStateAcrossCallsUntilReset) {
    // Frame 0 emits 7 and then blank. With validOutLen 1 this first decode makes two decoder
    // calls, and the chunk 1 decode makes the third.
    RnntDecoder decoder = makeDecoder({.script = {{0, 0, {7}}}});
    decoder.decodeWithEOU(fiveFrameEncoderOutput(), 0, 0, 1);
    // Chunk 1, whose frame 0 is blank.
    decoder.decodeWithEOU(testing::makeMultiArray({1, 2, 5}, testing::f32, {1, 1, 1, 1, 1, 0, 1, 2, 3, 4}), 0, 0, 1);
    auto calls = testing::SyntheticBackend::install().recordedCalls("decoder");
    ASSERT_EQ(calls.size(), 3u);
    // The second call starts from the token and state the first left.
    EXPECT_EQ(calls[2].inputs.featureValue("targets")->multiArrayValue()->value(0), 7);
    // h_in 1 is the state after the one emitted token, kept from the first decode.
    EXPECT_EQ(calls[2].inputs.featureValue("h_in")->multiArrayValue()->value(0), 1);

    // resetState returns lastToken to blankId and both states to zeros, as the next decode's first
    // call shows.
    decoder.resetState();
    testing::SyntheticBackend::install().clearRecordedCalls();
    decoder.decodeWithEOU(fiveFrameEncoderOutput(), 0, 0, 1);
    calls = testing::SyntheticBackend::install().recordedCalls("decoder");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].inputs.featureValue("targets")->multiArrayValue()->value(0), RnntDecoder::blankId);
    for (const char* state : {"h_in", "c_in"}) {
        const auto values = testing::multiArrayValues(*calls[0].inputs.featureValue(state)->multiArrayValue());
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v == 0; })) << state;
    }
}

TEST_F(RnntDecoderTest, FailureLeavesTheStateAsItWas) {
    struct Case {
        std::string name;
        eou::EouBundleOptions options;
        std::string description;  // empty: the joint's own failure
    };
    // Frame 0 would emit 5 and frame 1 would emit 6. In the joint case, call 3 fails after 5 was
    // emitted, so even that progress must be dropped.
    const std::vector<eou::JointScriptEntry> script = {{0, 0, {5}}, {0, 1, {6}}};
    const std::vector<Case> cases = {
        {"decoder missing", {.droppedDecoderOutputs = {"decoder"}, .script = script},
         "RNNT decoder missing expected output: decoder"},
        {"h_out missing", {.droppedDecoderOutputs = {"h_out"}, .script = script},
         "RNNT decoder missing expected output: h_out"},
        {"c_out missing", {.droppedDecoderOutputs = {"c_out"}, .script = script},
         "RNNT decoder missing expected output: c_out"},
        {"token_id empty", {.script = script, .emptyTokenOutput = true},
         "RNNT decoder missing expected output: token_id"},
        {"joint fails after a token", {.script = script, .failingJointCall = 3}, ""},
        // Ids past the blank or below zero name no token of the vocabulary.
        {"token id past the blank", {.script = {{0, 0, {5}}, {0, 1, {RnntDecoder::blankId + 1}}}},
         "RNNT decoder missing expected output: token_id"},
        {"token id far beyond the vocabulary", {.script = {{0, 0, {5}}, {0, 1, {70000}}}},
         "RNNT decoder missing expected output: token_id"},
        {"negative token id", {.script = {{0, 0, {5}}, {0, 1, {-1}}}}, "RNNT decoder missing expected output: token_id"},
    };
    for (const Case& c : cases) {
        RnntDecoder decoder = makeDecoder(c.options);
        if (c.description.empty()) {
            // For the joint's own failure, only that some exception escapes is checked.
            EXPECT_ANY_THROW(decoder.decodeWithEOU(fiveFrameEncoderOutput(), 0, 0, std::nullopt)) << c.name;
        } else {
            const auto error = testing::errorThrownBy<RnntDecoderError>(
                [&] { decoder.decodeWithEOU(fiveFrameEncoderOutput(), 0, 0, std::nullopt); });
            EXPECT_EQ(error.description(), c.description) << c.name;
        }
        // Every failure leaves lastToken at blank and the states at zero, even where a token was
        // emitted earlier in the same call. So a decode keeps its state only once it succeeds.
        EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId) << c.name;
        EXPECT_EQ(decoder.hState().value(0), 0) << c.name;
        EXPECT_EQ(decoder.cState().value(0), 0) << c.name;
    }
}

}  // namespace
}  // namespace tessaro
