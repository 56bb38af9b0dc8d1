/*
 * Tests filling a 12-layer key/value cache with speaker context, either one row per decoder_step
 * prediction or all rows in a single decoder_prefill prediction, using synthetic models that
 * record their calls. The synthetic step writes each row into K, and its negation into V, at the
 * current position; the batched model also adds the layer index, so cache contents can be checked
 * element by element. Further tests cover refusal of a wrongly sized speaker embedding before any
 * prediction and prediction errors passing through unwrapped. They also cover output backings with
 * swapBackings, the synthetic step's failure variants, and the all-zero unconditional encoder
 * output with its mask.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// The reduced geometry of the synthetic models: d_model 16 = 4 heads of 4, a cache of 32.
constexpr int prefillWidth = 16;
// 32 cache positions, enough for the 3 context rows the tests feed.
constexpr int prefillCache = 32;

class MagpiePrefillTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears calls left by earlier tests on the shared backend, so calls() counts only this
        // test.
        testing::SyntheticBackend::install().clearRecordedCalls();
        testing::tts::MagpieBundleOptions options;
        // record makes both synthetic models keep their calls, which calls() and the
        // recorded-input checks read.
        options.bundleParameters["decoder_step.mlmodelc"] = {{"record", true}};
        options.bundleParameters["decoder_prefill.mlmodelc"] = {{"record", true}};
        folder_ = home_.temporary() / "models";
        testing::tts::writeMagpieBundles(folder_, {"decoder_step.mlmodelc", "decoder_prefill.mlmodelc"}, options);
    }
    Model model(const std::string& name) const { return Model::load(folder_ / name); }
    // 4 heads of 4 match the width of 16, so one cache position holds one speaker row.
    static MagpieKvCache freshCache() { return MagpieKvCache(12, prefillCache, 4, 4); }
    // Row t, channel j: t + j / 32.
    static std::vector<float> speaker(int rows) {
        std::vector<float> values;
        for (int t = 0; t < rows; ++t) {
            // For example, row 2, channel 16 would be 2.5; with t below 4, every value is exact in
            // float16, so cache reads compare equal.
            for (int j = 0; j < prefillWidth; ++j) values.push_back(static_cast<float>(t) + static_cast<float>(j) / 32.0f);
        }
        return values;
    }
    static size_t calls(const std::string& model) {
        return testing::SyntheticBackend::install().recordedCalls(model).size();
    }
    // A zero encoder output of 4 positions whose mask marks only the first, as checked in the last
    // test.
    std::pair<MultiArray, MultiArray> encoder() const { return MagpiePrefill::makeUnconditional({1, 4, prefillWidth}, 4); }

    testing::TemporaryHome home_;
    fs::path folder_;
};

TEST_F(MagpiePrefillTest, StepByStepFillsOnePositionPerPrediction) {
    const MagpiePrefill prefill(model("decoder_step.mlmodelc"));
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    testing::LogCapture capture;
    prefill.prefill(speaker(3), 3, prefillWidth, output, mask, cache);
    EXPECT_EQ(cache.position(), 3);
    EXPECT_EQ(calls("decoder_step"), 3u);
    EXPECT_EQ(capture.entriesContaining("Prefill complete: position = 3").size(), 1u);
    const auto expected = speaker(3);
    for (size_t layer = 0; layer < 12; ++layer) {
        // The first 3 × 16 elements of every layer are the three rows in order, positive in K and
        // negated in V; element 48, the start of position 3, stays untouched.
        for (int64_t i = 0; i < 3 * prefillWidth; ++i) {
            ASSERT_EQ(cache.cachesK()[layer].value(i), expected[static_cast<size_t>(i)]) << layer << " " << i;
            ASSERT_EQ(cache.cachesV()[layer].value(i), -expected[static_cast<size_t>(i)]) << layer << " " << i;
        }
        EXPECT_EQ(cache.cachesK()[layer].value(3 * prefillWidth), 0.0);
    }
    // Each step's audio_embed is one row; the encoder inputs are passed as they are.
    const auto recorded = testing::SyntheticBackend::install().recordedCalls("decoder_step");
    EXPECT_EQ(recorded[2].inputs.multiArray("audio_embed")->shape(), std::vector<int64_t>({1, 1, prefillWidth}));
    EXPECT_EQ(recorded[2].inputs.multiArray("audio_embed")->value(0), 2.0);
    // The step-by-step path passes no output backings to the model.
    EXPECT_TRUE(recorded[2].backedOutputs.empty());
}

TEST_F(MagpiePrefillTest, EmptyContextPredictsNothing) {
    const MagpiePrefill prefill(model("decoder_step.mlmodelc"));
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    testing::LogCapture capture;
    // With no rows there is no prediction, yet the completion line is still logged at position 0.
    prefill.prefill({}, 0, prefillWidth, output, mask, cache);
    EXPECT_EQ(calls("decoder_step"), 0u);
    EXPECT_EQ(capture.entriesContaining("Prefill complete: position = 0").size(), 1u);
}

TEST_F(MagpiePrefillTest, BatchedPrefillSeedsEveryLayerInOnePrediction) {
    const MagpiePrefill prefill(model("decoder_step.mlmodelc"));
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    testing::LogCapture capture;
    prefill.prefillFast(model("decoder_prefill.mlmodelc"), speaker(3), 3, prefillWidth, output, mask, cache);
    EXPECT_EQ(calls("decoder_prefill"), 1u);
    EXPECT_EQ(calls("decoder_step"), 0u);
    EXPECT_EQ(cache.position(), 3);
    // Unlike the step path, the batched path logs no Prefill line.
    EXPECT_TRUE(capture.entriesContaining("Prefill").empty());
    const auto expected = speaker(3);
    for (size_t layer = 0; layer < 12; ++layer) {
        for (int64_t i = 0; i < 3 * prefillWidth; i += 5) {
            // The synthetic batched model adds the layer index: at layer 3, element 5 is 5/32 + 3
            // = 3.15625.
            const double value = expected[static_cast<size_t>(i)] + static_cast<double>(layer);
            ASSERT_EQ(cache.cachesK()[layer].value(i), value) << layer << " " << i;
            ASSERT_EQ(cache.cachesV()[layer].value(i), -value) << layer << " " << i;
        }
    }
    const auto recorded = testing::SyntheticBackend::install().recordedCalls("decoder_prefill");
    // All three rows go in as one audio_embed of shape [1, 3, 16].
    EXPECT_EQ(recorded[0].inputs.multiArray("audio_embed")->shape(), std::vector<int64_t>({1, 3, prefillWidth}));
}

TEST_F(MagpiePrefillTest, SpeakerEmbeddingOfTheWrongLengthIsRefusedBeforeAnyPrediction) {
    const MagpiePrefill prefill(model("decoder_step.mlmodelc"));
    const Model batched = model("decoder_prefill.mlmodelc");
    const auto [output, mask] = encoder();
    // With 2 or 4 rows against a declared count of 3, each path refuses with inferenceFailed
    // before any prediction and leaves the position at 0.
    for (const int rows : {2, 4}) {
        MagpieKvCache cache = freshCache();
        const auto slow = testing::errorThrownBy<MagpieError>(
            [&] { prefill.prefill(speaker(rows), 3, prefillWidth, output, mask, cache); });
        EXPECT_EQ(slow.kind(), MagpieError::Case::inferenceFailed);
        const auto fast = testing::errorThrownBy<MagpieError>(
            [&] { prefill.prefillFast(batched, speaker(rows), 3, prefillWidth, output, mask, cache); });
        EXPECT_EQ(fast.kind(), MagpieError::Case::inferenceFailed);
        EXPECT_EQ(cache.position(), 0);
    }
    EXPECT_EQ(calls("decoder_step") + calls("decoder_prefill"), 0u);
}

TEST_F(MagpiePrefillTest, PredictionErrorsComeThroughUnchanged) {
    testing::tts::MagpieBundleOptions options;
    options.bundleParameters["decoder_step.mlmodelc"] = {{"failPrediction", "step down"}};
    testing::tts::writeMagpieBundles(folder_, {"decoder_step.mlmodelc"}, options);
    const MagpiePrefill prefill(model("decoder_step.mlmodelc"));
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    // A MagpieError here would mean the backend's error was wrapped; its handler is listed first
    // so that case is reported as a failure instead of reaching the general handler.
    try {
        prefill.prefill(speaker(3), 3, prefillWidth, output, mask, cache);
        ADD_FAILURE() << "no error";
    } catch (const MagpieError& error) {
        ADD_FAILURE() << error.what();
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("step down"), std::string::npos) << error.what();
    }
}

TEST_F(MagpiePrefillTest, StepWithOutputBackingsWritesTheBackBuffers) {
    const Model step = model("decoder_step.mlmodelc");
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    platform::ml::DictionaryFeatureProvider features{{"audio_embed", MultiArray({1, 1, prefillWidth}, MultiArrayDataType::float32)},
                                                    {"encoder_output", output},
                                                    {"encoder_mask", mask}};
    // Drives one step by hand: inputs come from the cache's front arrays, outputs are written into
    // its backings, and then the sets are swapped.
    cache.addInputs(features);
    platform::ml::PredictionOptions options;
    cache.addOutputBackings(options.outputBackings);
    const MultiArray back = options.outputBackings.at("new_k_1");
    step.prediction(features, options);
    cache.swapBackings();
    // After the swap, the back buffer named new_k_1 is layer 0's K, and position() reads 1 from
    // the written position array.
    EXPECT_TRUE(cache.cachesK()[0].isSameObject(back));
    EXPECT_EQ(cache.position(), 1);
}

// The synthetic step's failure variants, which the decoding loop's tests rely on.
TEST_F(MagpiePrefillTest, SyntheticStepVariantsMisbehaveAsAsked) {
    testing::tts::MagpieBundleOptions options;
    // refuseOutputBackings makes a backed prediction throw, hiddenDataType sets the hidden
    // output's type, and hidden lists the values returned by the first and second calls.
    options.bundleParameters["decoder_step.mlmodelc"] = {{"refuseOutputBackings", true},
                                                         {"hiddenDataType", "float32"},
                                                         {"hidden", {{0.5, 1.5}, {2.5}}}};
    testing::tts::writeMagpieBundles(folder_, {"decoder_step.mlmodelc"}, options);
    const Model step = model("decoder_step.mlmodelc");
    MagpieKvCache cache = freshCache();
    const auto [output, mask] = encoder();
    platform::ml::DictionaryFeatureProvider features{
        {"audio_embed", MultiArray({1, 1, prefillWidth}, MultiArrayDataType::float32)},
        {"encoder_output", output},
        {"encoder_mask", mask}};
    cache.addInputs(features);
    platform::ml::PredictionOptions backed;
    cache.addOutputBackings(backed.outputBackings);
    EXPECT_ANY_THROW(step.prediction(features, backed));
    // The backed call threw, so this unbacked call returns the first list, 0.5 and 1.5.
    const auto result = step.prediction(features);
    const auto hidden = result.multiArray(MagpieKvCache::decoderHiddenKey);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(hidden->value(1), 1.5);
    // Absorbing this result feeds its cache outputs to the next call, which returns the second
    // list's 2.5.
    cache.absorbOutputs(result);
    platform::ml::DictionaryFeatureProvider next{{"audio_embed", MultiArray({1, 1, prefillWidth}, MultiArrayDataType::float32)},
                                                {"encoder_output", output},
                                                {"encoder_mask", mask}};
    cache.addInputs(next);
    EXPECT_EQ(step.prediction(next).multiArray(MagpieKvCache::decoderHiddenKey)->value(0), 2.5);
}

TEST(MagpieUnconditionalTest, ZeroOutputAndAMaskOfOneLeadingOne) {
    // A zero encoder output of 256 positions, each 768 wide, with a mask that admits only position
    // 0.
    const auto [output, mask] = MagpiePrefill::makeUnconditional({1, 256, 768}, 256);
    EXPECT_EQ(output.shape(), std::vector<int64_t>({1, 256, 768}));
    EXPECT_EQ(output.dataType(), MultiArrayDataType::float32);
    // Checking every 101st element keeps the test short over 256 × 768 = 196608 zeros.
    for (int64_t i = 0; i < output.count(); i += 101) ASSERT_EQ(output.value(i), 0.0) << i;
    EXPECT_EQ(mask.shape(), std::vector<int64_t>({1, 256}));
    EXPECT_EQ(mask.dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(mask.value(0), 1.0);
    for (int64_t i = 1; i < 256; ++i) ASSERT_EQ(mask.value(i), 0.0) << i;
}

}  // namespace
}  // namespace tessaro
