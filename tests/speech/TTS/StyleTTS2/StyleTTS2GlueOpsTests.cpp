/*
 * Tests the numeric glue between StyleTTS2 model stages. Duration logits are rounded into frame
 * counts per token, an alignment from tokens to frames is built and features are expanded through
 * it, and arrays are transposed and shifted. A 256-value style is split into two blended halves,
 * and StyleTTS2MultiArray converts between vectors and MultiArray. Arrays come from the
 * makeMultiArray helper, which fills a shape of a given element type from doubles. Bad shapes must
 * throw: StyleTTS2Error for durations, std::invalid_argument for the vector operations, ModelError
 * for building arrays.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MultiArray.h"
#include "platform/ml/ModelError.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Glue = StyleTTS2GlueOps;

// For an input of shape [1, T, C], each of the T tokens gets the rounded sum of the sigmoids over
// its C bins, raised to at least 1. Row three's 2.5 reaching 3 shows that halves round up rather
// than to even.
TEST(StyleTTS2GlueOpsTest, DurationsAreRoundedSigmoidSumsOfAtLeastOne) {
    // Sigmoid of 40 is 1 and of -40 is 0 in single precision, of 0 exactly one half; the logit of
    // 0.3 and of 0.49 give those fractions.
    const double of03 = std::log(0.3 / 0.7);
    const double of049 = std::log(0.49 / 0.51);
    const std::vector<double> logits{
        of03, -40, -40, -40,  // 0.3 -> 1 (the minimum)
        40,   0,   -40, -40,  // 1.5 -> 2
        40,   40,  0,   -40,  // 2.5 -> 3
        40,   40,  40,  of049,  // 3.49 -> 3
        -40,  -40, -40, -40,  // 0 -> 1
    };
    // Read by index whatever the element type and the strides.
    const MultiArray dense = testing::makeMultiArray({1, 5, 4}, MultiArrayDataType::float32, logits);
    const MultiArray half = testing::makeMultiArray({1, 5, 4}, MultiArrayDataType::float16, logits);
    // A larger [1,5,8] buffer backs a view of four elements in every eight. Reading the view
    // correctly requires following its strides [40, 8, 1].
    MultiArray storage = testing::makeMultiArray({1, 5, 8}, MultiArrayDataType::float32, {99.0});
    MultiArray strided = MultiArray::view(storage, 0, {1, 5, 4}, {40, 8, 1});
    // Copies the logits into the view and leaves the buffer's other elements as they were.
    platform::ml::copyElements(dense, strided);
    for (const MultiArray& array : {dense, half, strided}) {
        EXPECT_EQ(Glue::roundDurations(array), (std::vector<int>{1, 2, 3, 3, 1}));
    }
    // With no bins each sum is 0, which rounds to 0 and is raised to the minimum of 1.
    const MultiArray noBins = testing::makeMultiArray({1, 2, 0}, MultiArrayDataType::float32, {});
    EXPECT_EQ(Glue::roundDurations(noBins), (std::vector<int>{1, 1}));
    // A NaN logit also yields the minimum of 1.
    const MultiArray nan = testing::makeMultiArray({1, 1, 1}, MultiArrayDataType::float32,
                                                   {std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(Glue::roundDurations(nan), std::vector<int>{1});

    // An array without the leading axis of 1 is refused, and the message names the [1, T, C] shape
    // it needed.
    const MultiArray flat = testing::makeMultiArray({5, 4}, MultiArrayDataType::float32, logits);
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { Glue::roundDurations(flat); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Case::invalidTensorShape);
    EXPECT_EQ(error.what(), std::string("StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [5, 4]"));
}

// Token i owns durations[i] consecutive frames, starting where token i - 1 ended. The result is a
// row-major matrix of tokens by frames holding 0 and 1. totalFrames is the sum, here 2 + 1 + 3 =
// 6.
TEST(StyleTTS2GlueOpsTest, AlignmentGivesEachFrameToOneTokenInOrder) {
    const std::vector<int> durations{2, 1, 3};
    const auto alignment = Glue::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0,  //
                                                    0, 0, 1, 0, 0, 0,  //
                                                    0, 0, 0, 1, 1, 1}));
    // Features (2 channels x 3 tokens) become 2 x 6 frame columns, each a copy of its token's.
    const std::vector<float> features{1, 2, 3, 10, 20, 30};
    // matmulAligned multiplies features of channels by tokens with the matrix of tokens by frames.
    // With 3 channels the six values cannot fill 3 x 3, so it throws.
    EXPECT_EQ(Glue::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    EXPECT_THROW(Glue::matmulAligned(features, 3, 3, alignment.matrix, 6), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, TransposeAndShift) {
    // The six values are read as 2 rows of 3 columns and come back as 3 rows of 2.
    EXPECT_EQ(Glue::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // [a, b, c, d] -> [a, a, b, c] in every channel row.
    EXPECT_EQ(Glue::hifiganShift(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 2, 4),
              (std::vector<float>{1, 1, 2, 3, 5, 5, 6, 7}));
    // A single frame shifts onto itself. Three values cannot fill 2 channels of 2 frames, so that
    // call throws.
    EXPECT_EQ(Glue::hifiganShift(std::vector<float>{9}, 1, 1), std::vector<float>{9});
    EXPECT_THROW(Glue::hifiganShift(std::vector<float>{1, 2, 3}, 2, 2), std::invalid_argument);
}

// ref128 is built from the first 128 values of each input and s128 from the last 128. ref128
// weighs sampled by the first factor and reference by the second, and s128 swaps the weights. With
// 1 and 0, ref128[5] = sampled[5] = 5 and s128[5] = reference[133] = -133.
TEST(StyleTTS2GlueOpsTest, StyleBlendWeighsEachHalfOnItsOwn) {
    std::vector<float> sampled(256);
    std::vector<float> reference(256);
    for (size_t i = 0; i < 256; ++i) {
        sampled[i] = static_cast<float>(i);
        reference[i] = -static_cast<float>(i);
    }
    const auto mixed = Glue::blendStyle(sampled, reference, 1.0f, 0.0f);
    ASSERT_EQ(mixed.ref128.size(), 128u);
    ASSERT_EQ(mixed.s128.size(), 128u);
    EXPECT_EQ(mixed.ref128[5], 5.0f);
    EXPECT_EQ(mixed.s128[5], -133.0f);
    const auto quarter = Glue::blendStyle(sampled, reference, 0.25f, 0.75f);
    EXPECT_FLOAT_EQ(quarter.ref128[8], 0.25f * 8 - 0.75f * 8);
    EXPECT_FLOAT_EQ(quarter.s128[8], 0.75f * 136 - 0.25f * 136);
    // 255 values cannot split into two halves of 128, so the call throws.
    EXPECT_THROW(Glue::blendStyle(std::vector<float>(255), reference, 0.5f, 0.5f), std::invalid_argument);
}

// makeFloat32 and makeInt32 fill an array of the given shape, and extractFloats reads float32,
// int32 or float16 arrays back as floats. A value count that does not match the shape throws
// ModelError: 6 values for [1,5], and 2 ids for an empty shape.
TEST(StyleTTS2MultiArrayTest, ArraysRoundTripAndRefuseAMismatchedShape) {
    const std::vector<float> values{1.5f, -2, 3, 4, 5, 6};
    const MultiArray array = StyleTTS2MultiArray::makeFloat32(values, {1, 2, 3});
    EXPECT_EQ(StyleTTS2MultiArray::shape(array), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(array), values);
    const std::vector<int32_t> ids{7, 8};
    const MultiArray idArray = StyleTTS2MultiArray::makeInt32(ids, {2});
    EXPECT_EQ(idArray.dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(idArray), (std::vector<float>{7, 8}));
    const MultiArray half = testing::makeMultiArray({3}, MultiArrayDataType::float16, {0.5, 1, -2});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{0.5f, 1, -2}));
    EXPECT_THROW(StyleTTS2MultiArray::makeFloat32(values, {1, 5}), platform::ml::ModelError);
    EXPECT_THROW(StyleTTS2MultiArray::makeInt32(ids, {}), platform::ml::ModelError);
}

}  // namespace
}  // namespace tessaro
