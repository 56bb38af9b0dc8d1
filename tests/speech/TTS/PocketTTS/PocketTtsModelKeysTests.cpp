/*
 * Checks how PocketTtsLayerKeys and PocketTtsMimiKeys read output names and shapes from a
 * described model. Layer discovery sorts outputs by shape into cache, position, hidden-state and
 * logit outputs. It orders caches and positions by the number in each name and checks their counts
 * against the layer count it is given. Mimi discovery picks the [1, 1, 1920] audio output and
 * pairs each state input with an output, by matching name or else by shape in a canonical input
 * order. Models are built from name and shape lists in a temporary home, and the order of those
 * lists is the order discovery visits them.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro {
namespace {

using LayerError = PocketTtsLayerKeys::DiscoveryError;
using MimiError = PocketTtsMimiKeys::DiscoveryError;
using Kind = PocketTtsLayerKeys::ModelKind;
using testing::pocket_tts::NamedShape;
using testing::pocket_tts::Shape;

// Discovery classifies outputs by these exact shapes. A cache is [2, 1, 512, 16, 64], a position
// is [1], a hidden state is [1, 1, 1024] and an end logit is [1, 1, 1].
const Shape cacheShape{2, 1, 512, 16, 64};
const Shape positionShape{1};
const Shape hiddenShape{1, 1, 1024};
const Shape logitShape{1, 1, 1};

std::vector<NamedShape> withShape(const std::vector<std::string>& names, const Shape& shape) {
    std::vector<NamedShape> outputs;
    for (const auto& name : names) outputs.emplace_back(name, shape);
    return outputs;
}

// Groups are concatenated in the given order. Several tests rely on this, because the visiting
// order can decide ties.
std::vector<NamedShape> joined(std::vector<std::vector<NamedShape>> groups) {
    std::vector<NamedShape> all;
    for (auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

// Appends 0 to count - 1 to the prefix, so ("p", 3) gives p0, p1, p2.
std::vector<std::string> numberedNames(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

class PocketTtsModelKeysTest : public ::testing::Test {
protected:
    // Every step model gets the same single conditioning input; only the outputs vary between
    // tests.
    platform::ml::Model describedStepModel(const std::vector<NamedShape>& outputs) {
        return testing::pocket_tts::loadDescribedModel(home_.root(), "step.mlmodelc", {{"conditioning", {1, 1, 1024}}},
                                                       outputs);
    }
    platform::ml::Model describedMimiModel(const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs) {
        return testing::pocket_tts::loadDescribedModel(home_.root(), "mimi.mlmodelc", inputs, outputs);
    }

    testing::TemporaryHome home_;
};

// Only digits at the very end count, and leading zeros are dropped ("k007" gives 7). A minus sign
// is not read ("x-5" gives 5). A value above the int64 maximum, an empty text or a trailing
// non-ASCII numeral gives no number.
TEST(PocketTtsLayerKeysTrailingNumber, ReadsOnlyATrailingRunOfAsciiDigits) {
    const struct {
        const char* text;
        std::optional<int64_t> number;
    } cases[] = {
        {"var_317", 317},
        {"position", std::nullopt},
        {"x12y", std::nullopt},
        {"k007", 7},
        {"", std::nullopt},
        {"x-5", 5},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", std::nullopt},  // too large for 64 bits
        {"pos_\u0663", std::nullopt},           // a numeric character that is no ASCII digit
        {"pos_1\u0663", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(c.text), c.number);
    }
}

// The outputs are listed out of order. Caches sort by their first number to 1, 3, 5, 7, 9, 11.
// Positions sort by trailing number to 1, 2, 7, 10, 317, and "pos", which has no number, comes
// last. The [1, 1, 1024, 1] and [3] outputs fit no known shape and are ignored.
TEST_F(PocketTtsModelKeysTest, OrdersLayersByTheNumbersInTheNamesWhateverTheVisitingOrder) {
    const auto model = describedStepModel(joined({
        withShape({"new_cache_9_a", "new_cache_3_a", "new_cache_11_a", "new_cache_1_a", "new_cache_7_a",
                   "new_cache_5_a"},
                  cacheShape),
        withShape({"pos", "pos_10", "pos_2", "pos_1", "var_317", "k007"}, positionShape),
        {{"not_hidden", {1, 1, 1024, 1}}, {"other", {3}}},
    }));
    const auto keys = PocketTtsLayerKeys::discover(model, Kind::condStep, 6, "cond_step");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_a", "new_cache_3_a", "new_cache_5_a",
                                                         "new_cache_7_a", "new_cache_9_a", "new_cache_11_a"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"pos_1", "pos_2", "k007", "pos_10", "var_317", "pos"}));
    // Discovery for condStep neither looks for nor sets the hidden and logit outputs.
    EXPECT_FALSE(keys.transformerOut);
    EXPECT_FALSE(keys.eosLogit);
}

TEST_F(PocketTtsModelKeysTest, EqualIndicesGoByNameAndUnnumberedNamesLast) {
    // new_cache_N_... gives layer (N - 1) / 2; new_cache_7 lacks the "_" after its number.
    const auto model = describedStepModel(joined({
        withShape({"new_cache_7", "new_cache_2_x", "cache_out", "new_cache_4_a", "new_cache_1_x", "new_cache_+3_z"},
                  cacheShape),
        withShape(numberedNames("p", 6), positionShape),
    }));
    // Traced through the rule: 1_x and 2_x both give layer 0 and are ordered by name. +3_z and 4_a
    // both give layer 1, and '+' sorts before '4'. new_cache_7 and cache_out get no layer and go
    // last, again by name.
    const auto keys = PocketTtsLayerKeys::discover(model, Kind::condStep, 6, "cond_step");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_x", "new_cache_2_x", "new_cache_+3_z",
                                                         "new_cache_4_a", "cache_out", "new_cache_7"}));
}

// Twenty-four layers: caches new_cache_1_t to new_cache_47_t, and positions var_0 to var_23.
TEST_F(PocketTtsModelKeysTest, FlowLMStepNeedsTheHiddenAndLogitOutputs) {
    std::vector<std::string> cacheNames;
    for (int n = 1; n <= 48; n += 2) cacheNames.push_back("new_cache_" + std::to_string(n) + "_t");
    const auto layers = joined({withShape(cacheNames, cacheShape), withShape(numberedNames("var_", 24), positionShape)});

    const auto withoutLogit = describedStepModel(joined({layers, {{"hidden", hiddenShape}}}));
    // The hidden output is present but the logit is not, so flowlmStep discovery fails. The
    // message shows which of the two outputs was found.
    const auto error = testing::errorThrownBy<LayerError>(
        [&] { PocketTtsLayerKeys::discover(withoutLogit, Kind::flowlmStep, 24, "flowlm_step"); });
    EXPECT_EQ(error.kind(), LayerError::Case::missingFlowLMOutputs);
    EXPECT_STREQ(error.what(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");

    // The same model passes as condStep, whose discovery needs neither the hidden nor the logit
    // output.
    const auto asCondStep = PocketTtsLayerKeys::discover(withoutLogit, Kind::condStep, 24, "cond_step");
    EXPECT_EQ(asCondStep.cacheKeys, cacheNames);
    EXPECT_FALSE(asCondStep.transformerOut);

    // With two outputs of the logit shape, the one visited last is taken.
    const auto complete = describedStepModel(
        joined({{{"eos_first", logitShape}}, layers, {{"hidden", hiddenShape}, {"eos_last", logitShape}}}));
    const auto keys = PocketTtsLayerKeys::discover(complete, Kind::flowlmStep, 24, "flowlm_step");
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "eos_last");
    EXPECT_EQ(keys.positionKeys.front(), "var_0");
    EXPECT_EQ(keys.positionKeys.back(), "var_23");
}

// Both counts are checked against the layer count. Twenty-four caches for 6 layers fails on the
// caches, and 6 caches with only 5 positions fails on the positions. The error keeps the model
// name for its message.
TEST_F(PocketTtsModelKeysTest, CountsOfCachesAndPositionsMustMatchTheLayers) {
    const struct {
        const char* name;
        int caches;
        int positions;
        LayerError::Case kind;
        const char* text;
    } cases[] = {
        {"24 caches for 6 layers", 24, 24, LayerError::Case::shapeMismatch,
         "PocketTTS layer-key discovery on cond_step: expected 6 cache outputs, found 24"},
        {"5 positions", 6, 5, LayerError::Case::positionMismatch,
         "PocketTTS layer-key discovery on cond_step: 6 cache outputs but 5 position outputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = describedStepModel(joined({withShape(numberedNames("new_cache_", c.caches), cacheShape),
                                                      withShape(numberedNames("pos_", c.positions), positionShape)}));
        const auto error = testing::errorThrownBy<LayerError>(
            [&] { PocketTtsLayerKeys::discover(model, Kind::condStep, 6, "cond_step"); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.modelName(), "cond_step");
        EXPECT_STREQ(error.what(), c.text);
    }
}

// latent is not treated as a state input. attn0_cache and conv0_prev each find their output by
// shape, and of the two [1, 1, 1920] outputs var_1 becomes the audio. The mapping lists
// attn0_cache before conv0_prev, following the canonical order rather than the input order.
TEST_F(PocketTtsModelKeysTest, MimiStatePairsByShapeInCanonicalOrderAndByNumber) {
    const auto model = describedMimiModel(
        {{"latent", {1, 32}}, {"conv0_prev", {1, 512, 6}}, {"attn0_cache", {2, 1, 8, 250, 64}}, {"custom", {4}}},
        {{"var_20", {1, 512, 6}}, {"var_9", {2, 1, 8, 250, 64}}, {"var_1", {1, 1, 1920}}, {"var_2", {1, 1, 1920}}});
    const auto keys = PocketTtsMimiKeys::discover(model);
    EXPECT_EQ(keys.audioOutput, "var_1");
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "var_9"},
                                                                            {"conv0_prev", "var_20"}}));
    // An input outside the canonical order is recorded but never paired.
    EXPECT_EQ(keys.stateShapes, (std::map<std::string, std::vector<int64_t>>{
                                    {"attn0_cache", {2, 1, 8, 250, 64}}, {"conv0_prev", {1, 512, 6}}, {"custom", {4}}}));
}

// Every state input has an output of the same name, so each pairs with it even where the shapes
// differ ([1] against [] or [2]). var_3 stays unused, and the pairs follow the canonical order
// with upsample_partial first.
TEST_F(PocketTtsModelKeysTest, MimiOutputsNamedLikeInputsPairByNameWhateverTheShapes) {
    const auto model = describedMimiModel(
        {{"latent", {1, 32}}, {"attn1_offset", {1}}, {"upsample_partial", {1, 512, 6}}, {"attn0_offset", {1}}},
        {{"attn0_offset", {}}, {"audio", {1, 1, 1920}}, {"upsample_partial", {7}}, {"var_3", {1}},
         {"attn1_offset", {2}}});
    const auto keys = PocketTtsMimiKeys::discover(model);
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"upsample_partial", "upsample_partial"},
                                                                            {"attn0_offset", "attn0_offset"},
                                                                            {"attn1_offset", "attn1_offset"}}));
}

TEST_F(PocketTtsModelKeysTest, MimiDiscoveryFailures) {
    // Two inputs of one shape and one output of it: the first in canonical order gets it.
    const auto oneOutputForTwo = describedMimiModel(
        {{"latent", {1, 32}}, {"conv0_prev", {1, 512, 6}}, {"upsample_partial", {1, 512, 6}}},
        {{"audio", {1, 1, 1920}}, {"var_5", {1, 512, 6}}});
    // upsample_partial comes first in canonical order and takes var_5. That leaves conv0_prev
    // without an output, so the error names it.
    const auto unmatched = testing::errorThrownBy<MimiError>([&] { PocketTtsMimiKeys::discover(oneOutputForTwo); });
    EXPECT_EQ(unmatched.kind(), MimiError::Case::unmatchedStateInput);
    EXPECT_EQ(unmatched.name(), "conv0_prev");
    EXPECT_STREQ(unmatched.what(), "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'conv0_prev'");

    // The only [1, 1920] output lacks the leading dimension, so no audio output is found even
    // though one is named audio.
    const auto noAudio = describedMimiModel({{"latent", {1, 32}}}, {{"audio", {1, 1920}}});
    const auto missing = testing::errorThrownBy<MimiError>([&] { PocketTtsMimiKeys::discover(noAudio); });
    EXPECT_EQ(missing.kind(), MimiError::Case::missingAudioOutput);
    EXPECT_STREQ(missing.what(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

}  // namespace
}  // namespace tessaro
