/*
 * Checks how KokoroSynthesizer reads a model's token length and reference width from the inputs
 * the model declares. Each case writes its own synthetic compiled bundle with the given input
 * descriptions, loads it and probes both values. The cases show the last dimension of "input_ids"
 * or "ref_s" being used when the shape has more than one entry, is positive and fits in an int.
 * They show 124 and 256 coming back for a one-entry "input_ids" shape, a zero last entry, an
 * oversized value, a missing input, scalar inputs or no inputs at all.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using platform::ml::FeatureDescription;
using platform::ml::FeatureType;
using platform::ml::MultiArrayDataType;

// The two probes are independent, so one case can test a fallback for one input while the other is
// absent: "beyond an int" declares no "ref_s" and expects 256 for it.
TEST(KokoroSynthesizer, ShapeProbesReadTheDeclaredLastDimension) {
    testing::TemporaryHome home;
    testing::SyntheticBackend::install();
    // Every probed input is an int32 multi-array, so only the name and the shape vary, except in
    // the scalar case.
    const auto array = [](const char* name, std::vector<int64_t> shape) {
        return FeatureDescription::multiArray(name, MultiArrayDataType::int32, std::move(shape));
    };
    const struct {
        std::string label;
        std::vector<FeatureDescription> inputs;
        int tokenLength;
        int referenceWidth;
    } cases[] = {
        {"the usual shapes", {array("input_ids", {1, 124}), array("ref_s", {1, 256})}, 124, 256},
        {"longer model", {array("input_ids", {1, 249}), array("ref_s", {1, 128})}, 249, 128},
        {"one entry", {array("input_ids", {249}), array("ref_s", {256})}, 124, 256},
        {"zero last entry", {array("input_ids", {1, 0}), array("ref_s", {1, 0})}, 124, 256},
        {"three entries", {array("input_ids", {1, 1, 300}), array("ref_s", {1, 1, 64})}, 300, 64},
        {"beyond an int", {array("input_ids", {1, int64_t{1} << 40})}, 124, 256},
        {"no such inputs", {array("other", {1, 50})}, 124, 256},
        {"not a multi-array",
         {FeatureDescription::scalar("input_ids", FeatureType::int64), FeatureDescription::scalar("ref_s", FeatureType::double_)},
         124, 256},
        {"no inputs at all", {}, 124, 256},
    };
    // The running index gives each case's bundle its own file name, so no case loads a model
    // written for an earlier one.
    int index = 0;
    for (const auto& c : cases) {
        testing::SyntheticModelDefinition definition{"scripted", testing::modelDescription(c.inputs, {})};
        const auto bundle = testing::writeSyntheticBundle(home.root(), "probe" + std::to_string(index++) + ".mlmodelc",
                                                          definition);
        const auto model = platform::ml::Model::load(bundle);
        // The label goes into each failure message so a mismatch names its case.
        EXPECT_EQ(KokoroSynthesizer::inferTokenLength(model), c.tokenLength) << c.label;
        EXPECT_EQ(KokoroSynthesizer::refDim(model), c.referenceWidth) << c.label;
    }
}

}  // namespace
}  // namespace tessaro
