#include "platform/ml/MultiArray.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/ml/ModelError.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace platform::ml {
namespace {

using tessaro::testing::makeMultiArray;
using tessaro::testing::multiArrayValues;

TEST(MultiArrayTest, DataTypesCarryTheirNumericCodesAndSizes) {
    struct Case {
        MultiArrayDataType type;
        int32_t code;
        size_t sizeBytes;
    };
    const Case cases[] = {
        {MultiArrayDataType::float16, 65552, 2}, {MultiArrayDataType::float32, 65568, 4},
        {MultiArrayDataType::float64, 65600, 8}, {MultiArrayDataType::int8, 131080, 1},
        {MultiArrayDataType::int32, 131104, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.type), c.code);
        EXPECT_EQ(elementSizeBytes(c.type), c.sizeBytes);
        EXPECT_EQ(multiArrayDataTypeFromRawValue(c.code), c.type);
        EXPECT_EQ(dataTypeFromName(dataTypeName(c.type)), c.type);
    }
    EXPECT_FALSE(multiArrayDataTypeFromRawValue(65536));
}

TEST(MultiArrayTest, DenseArrayIsAlignedZeroedAndRowMajor) {
    MultiArray array({2, 3, 4}, MultiArrayDataType::float32);
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_EQ(array.count(), 24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % 64, 0u);
    EXPECT_TRUE(array.hasDenseStrides());
    for (int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.data<float>()[i], 0.0f);
    EXPECT_THROW(array.data<int32_t>(), ModelError);
}

TEST(MultiArrayTest, InvalidLayoutsAreRefused) {
    const std::vector<std::vector<int64_t>> shapes = {{}, {2, -1}};
    for (const auto& shape : shapes) {
        EXPECT_THROW(MultiArray(shape, MultiArrayDataType::float32), ModelError) << shape.size();
    }
    float storage[8] = {};
    // Strides that reach past the declared storage, a negative stride, a rank mismatch, no memory.
    EXPECT_THROW(MultiArray(storage, {2, 4}, MultiArrayDataType::float32, {5, 1}, {}, 8), ModelError);
    EXPECT_THROW(MultiArray(storage, {2, 4}, MultiArrayDataType::float32, {-4, 1}), ModelError);
    EXPECT_THROW(MultiArray(storage, {2, 4}, MultiArrayDataType::float32, {1}), ModelError);
    EXPECT_THROW(MultiArray(nullptr, {2}, MultiArrayDataType::float32, {1}), ModelError);
    EXPECT_THROW(MultiArray({int64_t{1} << 40, int64_t{1} << 40}, MultiArrayDataType::float32), ModelError);
}

TEST(MultiArrayTest, CopiesOfAHandleShareOneArray) {
    MultiArray first({4}, MultiArrayDataType::int32);
    MultiArray second = first;
    second.setValue(2, 7);
    EXPECT_EQ(first.value(2), 7.0);
    EXPECT_TRUE(first.isSameObject(second));
    EXPECT_FALSE(first.isSameObject(MultiArray({4}, MultiArrayDataType::int32)));
}

TEST(MultiArrayTest, SubscriptsHonourStrides) {
    // Rows of 3 values padded to 5 in caller memory.
    float storage[10] = {1, 2, 3, -1, -1, 4, 5, 6, -1, -1};
    MultiArray array(storage, {2, 3}, MultiArrayDataType::float32, {5, 1});
    EXPECT_EQ(multiArrayValues(array), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(array.value({1, 2}), 6.0);
    array.setValue(3, 40);
    EXPECT_EQ(storage[5], 40.0f);
    EXPECT_FALSE(array.hasDenseStrides());
    EXPECT_THROW(array.value(6), ModelError);
    EXPECT_THROW(array.value({2, 0}), ModelError);
    EXPECT_THROW(array.value(std::vector<int64_t>{0}), ModelError);  // wrong rank
}

TEST(MultiArrayTest, ValuesConvertToAndFromEveryElementType) {
    struct Case {
        MultiArrayDataType type;
        double written;
        double read;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {MultiArrayDataType::float16, 0.1, 0.0999755859375},  // nearest half to 0.1
        {MultiArrayDataType::float16, 1e6, std::numeric_limits<double>::infinity()},
        {MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
        {MultiArrayDataType::float64, 0.1, 0.1},
        {MultiArrayDataType::int32, -2.9, -2},  // truncation toward zero
        {MultiArrayDataType::int32, 1e12, 2147483647},
        {MultiArrayDataType::int32, nan, 0},
        {MultiArrayDataType::int8, 300, 127},
        {MultiArrayDataType::int8, -300, -128},
    };
    for (const auto& c : cases) {
        MultiArray array({1}, c.type);
        array.setValue(0, c.written);
        EXPECT_EQ(array.value(0), c.read) << dataTypeName(c.type) << " " << c.written;
    }
}

TEST(MultiArrayTest, ViewSharesAndKeepsItsSourceStorage) {
    std::optional<MultiArray> view;
    {
        MultiArray source = makeMultiArray({8}, MultiArrayDataType::float32, {0, 1, 2, 3, 4, 5, 6, 7});
        view = MultiArray::view(source, 2, {2, 2}, {3, 1});
        source.setValue(5, 50);
    }
    // The source handle is gone; the view still owns the memory.
    EXPECT_EQ(multiArrayValues(*view), (std::vector<double>{2, 3, 50, 6}));
    MultiArray source({8}, MultiArrayDataType::float32);
    const MultiArray tail = MultiArray::view(source, 4, {4}, {1});  // ends exactly at the source's end
    source.setValue(7, 70);
    EXPECT_EQ(tail.value(3), 70.0);
    EXPECT_THROW(MultiArray::view(source, 5, {4}, {1}), ModelError);
    EXPECT_THROW(MultiArray::view(source, 2, {2, 3}, {4, 1}), ModelError);  // rows reach element 9
    EXPECT_THROW(MultiArray::view(source, -1, {1}, {1}), ModelError);
}

TEST(MultiArrayTest, CallerMemoryIsReleasedOnceByTheLastHolder) {
    int released = 0;
    auto* memory = new float[4]();
    {
        MultiArray array(memory, {4}, MultiArrayDataType::float32, {1}, [&](void* pointer) {
            ++released;
            delete[] static_cast<float*>(pointer);
        });
        MultiArray copy = array;
        MultiArray view = MultiArray::view(array, 1, {2}, {1});
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(MultiArrayTest, CopyElementsMovesRowsBetweenLayouts) {
    float padded[2 * 8];
    std::fill(std::begin(padded), std::end(padded), -1.0f);
    MultiArray destination(padded, {2, 5}, MultiArrayDataType::float32, {8, 1});
    const MultiArray source = makeMultiArray({2, 5}, MultiArrayDataType::float32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    copyElements(source, destination);
    EXPECT_EQ(multiArrayValues(destination), multiArrayValues(source));
    EXPECT_EQ(padded[5], -1.0f);  // padding untouched
    EXPECT_EQ(padded[15], -1.0f);

    // Back into a dense array, and through a transposed (non-unit innermost stride) view.
    MultiArray dense({2, 5}, MultiArrayDataType::float32);
    copyElements(destination, dense);
    EXPECT_EQ(multiArrayValues(dense), multiArrayValues(source));
    MultiArray transposed = MultiArray::view(dense, 0, {5, 2}, {1, 5});
    MultiArray gathered({5, 2}, MultiArrayDataType::float32);
    copyElements(transposed, gathered);
    EXPECT_EQ(multiArrayValues(gathered), (std::vector<double>{0, 5, 1, 6, 2, 7, 3, 8, 4, 9}));

    MultiArray other({5, 2}, MultiArrayDataType::float32);
    EXPECT_THROW(copyElements(source, other), ModelError);
    EXPECT_THROW(copyElements(source, MultiArray({2, 5}, MultiArrayDataType::float16)), ModelError);
}

TEST(MultiArrayTest, FillSetsEveryElementThroughTheStridesAndLeavesPaddingAlone) {
    struct Case {
        const char* layout;
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
        MultiArrayDataType type;
        double value;
        double stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"dense", {2, 3}, {3, 1}, MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
        {"padded rows", {2, 3}, {5, 1}, MultiArrayDataType::int32, -2.9, -2},
        {"padded rows", {2, 3}, {5, 1}, MultiArrayDataType::float16, 0.1, 0.0999755859375},
        {"transposed", {3, 2}, {1, 5}, MultiArrayDataType::int8, 300, 127},
        {"transposed", {3, 2}, {1, 5}, MultiArrayDataType::int32, nan, 0},
        {"every other element", {2, 2, 2}, {8, 4, 2}, MultiArrayDataType::float64, 0.1, 0.1},
    };
    for (const auto& c : cases) {
        // Storage prefilled with a marker: only the array's elements may change.
        MultiArray storage({16}, c.type);
        for (int64_t i = 0; i < 16; ++i) storage.setValue(i, 9);
        MultiArray array = MultiArray::view(storage, 0, c.shape, c.strides);
        array.fill(c.value);
        EXPECT_EQ(multiArrayValues(array), std::vector<double>(static_cast<size_t>(array.count()), c.stored))
            << c.layout << " " << dataTypeName(c.type);
        int64_t untouched = 0;
        for (int64_t i = 0; i < 16; ++i) untouched += storage.value(i) == 9 ? 1 : 0;
        EXPECT_EQ(untouched, 16 - array.count()) << c.layout << " " << dataTypeName(c.type);
    }
}

TEST(MultiArrayTest, MovedViewStepsThroughItsSourceInPlace) {
    // Frames of a [1, 3, 4] array laid out hidden-major: frame t is column t.
    const MultiArray source = makeMultiArray({1, 3, 4}, MultiArrayDataType::float32, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
    MultiArray frame = MultiArray::view(source, 0, {1, 3, 1}, {12, 4, 1});
    const MultiArray holder = frame;  // another handle of the same view
    frame.moveView(source, 2);
    EXPECT_EQ(multiArrayValues(holder), (std::vector<double>{2, 12, 22}));
    EXPECT_EQ(holder.dataPointer(), source.data<float>() + 2);
    EXPECT_EQ(holder.storageElementCount(), 10);

    // A move that would reach past the storage, or into other storage, leaves the view where it was.
    EXPECT_THROW(frame.moveView(source, 4), ModelError);
    EXPECT_THROW(frame.moveView(source, -1), ModelError);
    EXPECT_THROW(frame.moveView(makeMultiArray({1, 3, 4}, MultiArrayDataType::float32, {0}), 1), ModelError);
    EXPECT_EQ(multiArrayValues(holder), (std::vector<double>{2, 12, 22}));
}

}  // namespace
}  // namespace platform::ml
