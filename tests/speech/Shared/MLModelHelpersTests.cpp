/*
 * Checks three small helpers around the model runtime: the default configuration built from a
 * compute-unit choice, the in-place fill of multi-dimensional arrays, and the prediction wrapper
 * that runs a loaded model. The wrapper test installs a synthetic backend, writes a scripted model
 * bundle into a temporary home and loads it from there, so no real model file is needed.
 */
#include <limits>

#include <gtest/gtest.h>

#include "platform/ml/ModelError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/MLMultiArrayExtensions.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using platform::ml::ComputeUnits;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::makeMultiArray;
using testing::multiArrayValues;

TEST(MLModelConfigurationUtilsTest, DefaultConfigurationAllowsLowPrecisionWithTheGivenUnits) {
    // All four compute-unit choices go through the same call, so a choice that is dropped or
    // rewritten shows up as a mismatch.
    for (auto units : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all, ComputeUnits::cpuAndNeuralEngine}) {
        const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

TEST(MLMultiArrayExtensionsTest, ResetFillsFloatAndIntegerArraysOnly) {
    struct Case {
        MultiArrayDataType type;
        double value;
        double expected;
    };
    // Each row starts from an array whose six elements are all 5; 7.9 stored into int32 becomes 7,
    // -1e20 lies below the int32 range and lands on its lowest value, and the float16 and float64
    // rows expect 5 because reset leaves those two types untouched.
    const Case cases[] = {
        {MultiArrayDataType::float32, 0.25, 0.25},
        {MultiArrayDataType::int32, 7.9, 7},
        {MultiArrayDataType::int32, -1e20, std::numeric_limits<int32_t>::min()},
        {MultiArrayDataType::float16, 0.25, 5},  // left as it was
        {MultiArrayDataType::float64, 0.25, 5},
    };
    for (const auto& c : cases) {
        const MultiArray array = makeMultiArray({2, 3}, c.type, {5});
        reset(array, c.value);
        EXPECT_EQ(multiArrayValues(array), std::vector<double>(6, c.expected)) << platform::ml::dataTypeName(c.type);
    }
    // A flat run never leaves the storage, even for a broadcast array of one stored element.
    float one = 1;
    reset(MultiArray(&one, {4}, MultiArrayDataType::float32, {0}), 2);
    EXPECT_EQ(one, 2.0f);
    // The prefetch call is only made here; the test needs it to return without throwing.
    prefetchToNeuralEngine(makeMultiArray({3}, MultiArrayDataType::float32, {1}));
}

TEST(MLModelExtensionsTest, CompatPredictionRunsTheModelAndPassesItsErrorOn) {
    testing::TemporaryHome home;
    testing::SyntheticModelDefinition definition;
    definition.kind = "scripted";
    definition.description.outputs = {platform::ml::FeatureDescription::scalar("token", platform::ml::FeatureType::int64)};
    // The scripted model is set to answer with the int64 value 42 under the name "token", so the
    // empty provider below is enough to get 42 back.
    definition.parameters = {{"outputs", {{"token", {{"int64", 42}}}}}};
    testing::SyntheticBackend::install();
    const auto model = platform::ml::Model::load(testing::writeSyntheticBundle(home.root(), "Token.mlmodelc", definition));
    EXPECT_EQ(compatPrediction(model, platform::ml::DictionaryFeatureProvider{}).featureValue("token")->int64Value(), 42);

    platform::ml::PredictionOptions options;
    // An int32 backing is offered for an output the model declares as int64; the prediction fails,
    // and the test expects the ModelError to reach the caller rather than be swallowed by
    // compatPrediction.
    options.outputBackings = {{"token", MultiArray({1}, MultiArrayDataType::int32)}};
    EXPECT_THROW(compatPrediction(model, platform::ml::DictionaryFeatureProvider{}, options), platform::ml::ModelError);
}

}  // namespace
}  // namespace tessaro
