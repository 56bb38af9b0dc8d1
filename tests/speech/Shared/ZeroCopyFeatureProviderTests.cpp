/*
 * Checks the zero-copy feature providers, which hand out the very arrays they were built with
 * instead of copies. ZeroCopyFeatureProvider wraps a dictionary and can chain one model's named
 * output into the next model's input; ZeroCopyDiarizerFeatureProvider adds extra features to such
 * a chain and pairs waveforms with masks for batches. The last test runs a synthetic affine model
 * twice through a chain to show that outputs feed the next prediction as they are.
 */
#include "speech/Shared/ZeroCopyFeatureProvider.h"

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

using tessaro::testing::f32;

TEST(ZeroCopyFeatureProviderTest, ServesItsDictionaryByReference) {
    const MultiArray array({1, 4}, f32);
    const ZeroCopyFeatureProvider provider({{"b", FeatureValue::fromInt64(2)}, {"a", array}});
    // Names come back sorted, not in the order they were given: "b", "a" becomes "a", "b".
    EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"a", "b"}));
    // isSameObject checks identity, so this fails if the provider stored a copy of the array.
    EXPECT_TRUE(provider.featureValue("a")->multiArrayValue()->isSameObject(array));
    // An unknown name gives an empty result rather than throwing.
    EXPECT_FALSE(provider.featureValue("c"));
}

TEST(ZeroCopyFeatureProviderTest, ChainingNeedsTheNamedOutput) {
    const MultiArray embedding({1, 256}, f32);
    const DictionaryFeatureProvider source{{"embedding", embedding}};
    // When the source has no output under the given name, both chain functions return nothing
    // instead of a provider.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(source, "missing", "input"));
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "input", {}));

    const auto simple = ZeroCopyFeatureProvider::chain(source, "embedding", "input");
    ASSERT_TRUE(simple);
    // The simple chain keeps only the renamed feature; the source's own name "embedding" is not
    // carried over.
    EXPECT_EQ(simple->featureNames(), (std::vector<std::string>{"input"}));
    EXPECT_TRUE(simple->featureValue("input")->multiArrayValue()->isSameObject(embedding));

    // An additional feature under the input name gives way to the chained value.
    const auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
        source, "embedding", "input", {{"input", FeatureValue::fromDouble(1)}, {"mask", FeatureValue::fromInt64(3)}});
    ASSERT_TRUE(diarizer);
    // The extra "mask" is kept and the extra "input" is replaced, so the value under "input" is
    // still the embedding array.
    EXPECT_EQ(diarizer->featureNames(), (std::vector<std::string>{"input", "mask"}));
    EXPECT_TRUE(diarizer->featureValue("input")->multiArrayValue()->isSameObject(embedding));
    EXPECT_EQ(diarizer->featureValue("mask")->int64Value(), 3);
}

TEST(ZeroCopyFeatureProviderTest, BatchPairsWaveformsWithMasksUpToTheShorterList) {
    const std::vector<MultiArray> waveforms = {MultiArray({1, 8}, f32), MultiArray({1, 8}, f32), MultiArray({1, 8}, f32)};
    const std::vector<MultiArray> masks = {MultiArray({1, 2}, f32), MultiArray({1, 2}, f32)};
    const auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // Three waveforms and two masks give min(3, 2) = 2 providers; the third waveform has no
    // partner and is dropped.
    ASSERT_EQ(providers.size(), 2u);
    for (size_t i = 0; i < providers.size(); ++i) {
        EXPECT_EQ(providers[i].featureNames(), (std::vector<std::string>{"mask", "waveform"}));
        EXPECT_TRUE(providers[i].featureValue("waveform")->multiArrayValue()->isSameObject(waveforms[i]));
        EXPECT_TRUE(providers[i].featureValue("mask")->multiArrayValue()->isSameObject(masks[i]));
    }
    // Two empty lists give no providers at all.
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, {}).empty());
}

TEST(ZeroCopyFeatureProviderTest, ChainsOneModelsOutputIntoTheNextWithoutCopying) {
    testing::TemporaryHome home;
    testing::SyntheticBackend::install().clearRecordedCalls();
    testing::SyntheticModelDefinition definition;
    definition.kind = "affine";
    definition.description.inputs = {platform::ml::FeatureDescription::multiArray("x", f32, {2})};
    definition.description.outputs = {platform::ml::FeatureDescription::multiArray("y", f32, {2})};
    // The affine stage maps x to y with scale 3 and records each prediction it runs.
    definition.parameters = {{"map", {{{"input", "x"}, {"output", "y"}, {"scale", 3}}}}, {"record", true}};
    const auto model = platform::ml::Model::load(testing::writeSyntheticBundle(home.root(), "Stage.mlmodelc", definition));

    const auto first = model.prediction(ZeroCopyFeatureProvider({{"x", testing::makeMultiArray({2}, f32, {1, 2})}}));
    const auto chained = ZeroCopyFeatureProvider::chain(first, "y", "x");
    ASSERT_TRUE(chained);
    const auto second = model.prediction(*chained);
    // Traced: x = [1, 2] gives y = [3, 6] in the first run, and feeding that y back as x gives [9,
    // 18].
    EXPECT_EQ(testing::multiArrayValues(*second.featureValue("y")->multiArrayValue()), (std::vector<double>{9, 18}));
    // Exactly two recorded calls show that the chained run added one prediction and did not repeat
    // the first.
    EXPECT_EQ(testing::SyntheticBackend::install().recordedCalls("Stage").size(), 2u);

    const auto batch = platform::ml::ArrayBatchProvider::of(ZeroCopyDiarizerFeatureProvider::batchProvider(
        {testing::makeMultiArray({2}, f32, {1})}, {testing::makeMultiArray({2}, f32, {0})}));
    // The batch wraps the provider list; element 0 of the first waveform is the 1 it was made
    // with.
    EXPECT_EQ(batch.features(0).featureValue("waveform")->multiArrayValue()->value(0), 1.0);
}

}  // namespace
}  // namespace tessaro
