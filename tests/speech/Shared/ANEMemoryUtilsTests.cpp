/*
 * Pins down ANEMemoryUtils' layout rules and the helpers built on them. calculateOptimalStrides
 * pads the innermost row up to a multiple of 16 elements and multiplies outward.
 * createAlignedArray allocates that padded storage at aneAlignment, rounded up to whole 64-byte
 * granules. Views, stride-aware copies and float16 conversion must follow those strides instead of
 * assuming dense storage. Breaches report the ANEMemoryError cases invalidShape,
 * unsupportedDataType or allocationFailed, and a refused copy writes nothing.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/ml/ModelError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::makeMultiArray;
using testing::multiArrayValues;
using ErrorCase = ANEMemoryUtils::ANEMemoryError::Case;

// Example: for {4, 5, 20}, the inner 20 pads to 32, the middle stride is 5 × 32 = 160, and the
// innermost stride is 1.
TEST(ANEMemoryUtilsTest, StridesPadRowsToSixteenElements) {
    // An empty shape gives empty strides. A zero-length row stays 0, because 0 is already a
    // multiple of 16.
    const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> cases = {
        {{1, 240000}, {240000, 1}}, {{2, 1, 640}, {640, 640, 1}}, {{3, 10}, {16, 1}},
        {{4, 5, 20}, {160, 32, 1}}, {{5}, {1}},                    {{}, {}},
        {{2, 0}, {0, 1}},
    };
    for (const auto& [shape, strides] : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
}

// Storage bytes are the padded element count times the element size, rounded up to 64. For
// example, {2, 3, 3} float64 is 2 × 3 × 16 = 96 elements, which is 768 bytes.
TEST(ANEMemoryUtilsTest, AlignedArraysRoundTheirStorageToWholeGranules) {
    struct Case {
        std::vector<int64_t> shape;
        MultiArrayDataType type;
        int64_t sizeBytes;
    };
    const Case cases[] = {
        {{5}, MultiArrayDataType::int32, 64},
        {{1, 240000}, MultiArrayDataType::float32, 960000},
        {{3, 10}, MultiArrayDataType::float16, 128},  // 48 stored elements, 96 bytes, rounded up
        {{2, 3, 3}, MultiArrayDataType::float64, 768},
    };
    for (const auto& c : cases) {
        // The third argument requests zero-filled storage, as the next test checks.
        const MultiArray array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        EXPECT_EQ(array.storageElementCount() * static_cast<int64_t>(ANEMemoryUtils::getElementSize(c.type)), c.sizeBytes);
        // Alignment is checked on the address itself, not on an offset into the storage.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment, 0u);
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float64), 8u);
    // No dimensions: 64 bytes are allocated, and the runtime's refusal comes back.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({}, MultiArrayDataType::float32, true), platform::ml::ModelError);
    // The 2^70-element shape must come back as allocationFailed.
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::allocationFailed, [] {
        ANEMemoryUtils::createAlignedArray({int64_t{1} << 40, int64_t{1} << 30}, MultiArrayDataType::float32, false);
    });
}

// A {3, 10} float32 array stores 48 elements, 18 of them padding. Every slot, padding included,
// must read 0.
TEST(ANEMemoryUtilsTest, ZeroClearedPaddingReadsZero) {
    const MultiArray array = ANEMemoryUtils::createAlignedArray({3, 10}, MultiArrayDataType::float32, true);
    const float* storage = array.data<float>();
    for (int64_t i = 0; i < array.storageElementCount(); ++i) EXPECT_EQ(storage[i], 0.0f) << i;
}

// The source here is dense, built by makeMultiArray. An offset of 768 with 256 elements reaches
// the end exactly, and 769 goes one past it.
TEST(ANEMemoryUtilsTest, ViewsMustFitInsideTheSourceExtent) {
    MultiArray source = makeMultiArray({1024}, MultiArrayDataType::float32, {0});
    MultiArray view = ANEMemoryUtils::createZeroCopyView(source, 768, {256});
    view.setValue(0, 5);
    EXPECT_EQ(source.value(768), 5.0);  // no copy
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::invalidShape, [&] { ANEMemoryUtils::createZeroCopyView(source, 769, {256}); });
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::invalidShape, [&] { ANEMemoryUtils::createZeroCopyView(source, -1, {4}); });
    // Explicit strides count towards the extent: 4 rows of stride 256 from offset 1 pass the end.
    MultiArray strided = ANEMemoryUtils::createZeroCopyView(source, 0, {4, 10}, std::vector<int64_t>{256, 1});
    strided.setValue({3, 9}, 9);
    EXPECT_EQ(source.value(3 * 256 + 9), 9.0);
    // At offset 0 the extent counted is 4 × 256 = 1024, which fits exactly. Offset 1 makes it
    // 1025, so the view fails even though its last element touched is 778.
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::invalidShape,
                   [&] { ANEMemoryUtils::createZeroCopyView(source, 1, {4, 10}, std::vector<int64_t>{256, 1}); });
}

// The copy must map row starts 0 and 32 in the padded source to 0 and 20 in the dense destination,
// and the reverse on the way back.
TEST(ANEMemoryUtilsTest, StrideAwareCopyCopiesRowsAndNoPadding) {
    // Source [2, 20] with strides [32, 1]: its padding holds -1.
    MultiArray source = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::float32, true);
    std::fill_n(source.data<float>(), 64, -1.0f);
    // setValue with one index addresses logical elements in row order. Storage slots 20 to 31 and
    // 52 to 63 therefore keep -1.
    for (int64_t i = 0; i < 40; ++i) source.setValue(i, static_cast<double>(i));
    MultiArray destination({2, 20}, MultiArrayDataType::float32);
    // A directly constructed array is dense, so its strides differ from the source's {32, 1}.
    ASSERT_EQ(destination.strides(), (std::vector<int64_t>{20, 1}));
    ANEMemoryUtils::strideAwareCopy(source, destination);
    // Equal logical values also show that no -1 from the padding leaked into the dense copy.
    EXPECT_EQ(multiArrayValues(destination), multiArrayValues(source));

    // Back into padded memory: the padding keeps its value.
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::float32, false);
    std::fill_n(padded.data<float>(), 64, 9.0f);
    ANEMemoryUtils::strideAwareCopy(destination, padded);
    EXPECT_EQ(multiArrayValues(padded), multiArrayValues(source));
    // Slots 20 and 63 are padding, so they keep the 9 written before the copy.
    EXPECT_EQ(padded.data<float>()[20], 9.0f);
    EXPECT_EQ(padded.data<float>()[63], 9.0f);
}

// The copy rejects a shape mismatch, a data type mismatch and a destination whose innermost stride
// is not 1. Each refused destination keeps its eight 7s.
TEST(ANEMemoryUtilsTest, StrideAwareCopyRefusesContractBreachesAndCopiesNothing) {
    const MultiArray source = makeMultiArray({2, 4}, MultiArrayDataType::float32, {1});
    MultiArray otherShape = makeMultiArray({4, 2}, MultiArrayDataType::float32, {7});
    MultiArray otherType = makeMultiArray({2, 4}, MultiArrayDataType::int32, {7});
    MultiArray transposed = MultiArray::view(makeMultiArray({2, 4}, MultiArrayDataType::float32, {7}), 0, {2, 4}, {1, 2});
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::invalidShape, [&] { ANEMemoryUtils::strideAwareCopy(source, otherShape); });
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::unsupportedDataType, [&] { ANEMemoryUtils::strideAwareCopy(source, otherType); });
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::invalidShape, [&] { ANEMemoryUtils::strideAwareCopy(source, transposed); });
    for (const auto* untouched : {&otherShape, &otherType, &transposed}) {
        EXPECT_EQ(multiArrayValues(*untouched), std::vector<double>(8, 7.0));
    }
}

// Conversion keeps the padded {32, 1} layout and rounds every element through toFloat16. It must
// match converting each float value on its own.
TEST(ANEMemoryUtilsTest, ConvertToFloat16RoundsEveryElementThroughBothLayouts) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::float32, true);
    for (int64_t i = 0; i < 40; ++i) source.setValue(i, 0.1 * static_cast<double>(i));
    const MultiArray half = ANEMemoryUtils::convertToFloat16(source);
    EXPECT_EQ(half.dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(half.strides(), (std::vector<int64_t>{32, 1}));
    for (int64_t i = 0; i < 40; ++i) {
        EXPECT_EQ(half.value(i), static_cast<double>(platform::ml::toFloat(platform::ml::toFloat16(static_cast<float>(source.value(i))))));
    }
    EXPECT_EQ(half.value(1), 0.0999755859375);  // nearest half to 0.1f

    const MultiArray dense = makeMultiArray({3}, MultiArrayDataType::float32, {1.5, -2.0, 65520.0});
    // 65520 lies beyond the largest finite half value, 65504, and rounds to infinity.
    EXPECT_EQ(multiArrayValues(ANEMemoryUtils::convertToFloat16(dense)),
              (std::vector<double>{1.5, -2.0, std::numeric_limits<double>::infinity()}));
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ErrorCase::unsupportedDataType, [] {
        // Only float sources are converted; a float64 array is refused.
        ANEMemoryUtils::convertToFloat16(MultiArray({2}, MultiArrayDataType::float64));
    });
}

}  // namespace
}  // namespace tessaro
