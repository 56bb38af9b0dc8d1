/*
 * Builds the chain's input multi-arrays and copies or reads its outputs. Each builder allocates a
 * dense array of the requested shape, and denseArray rejects a shape whose element count differs
 * from the number of values. The data is then copied in bulk or converted. Copying an existing
 * array takes the fastest route the source allows: memcpy when the type is the same, a float16
 * conversion between float32 and float16, and element-by-element genericCopy otherwise.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneArrays.h"

#include <cstring>
#include <string>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelError.h"

namespace tessaro::KokoroAneArrays {

namespace {

using platform::ml::Float16;
using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// A new dense array of the shape, checked to hold exactly `count` elements.
MultiArray denseArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType, int64_t count) {
    MultiArray array(shape, dataType);
    // Example: shape [1, 4, 2] holds 8 elements, so 7 values throw invalidArray before anything is
    // written.
    if (array.count() != count) {
        throw ModelError(ModelError::Kind::invalidArray, "A multi-array of " + std::to_string(array.count()) +
                                                             " elements cannot take " + std::to_string(count) + " values");
    }
    return array;
}

// Reading through the data pointer alone is right only for densely laid out sources.
bool isPlainRun(const MultiArray& source) { return source.hasDenseStrides(); }

MultiArray convertedCopy(const std::vector<int64_t>& shape, const MultiArray& source, MultiArrayDataType dataType) {
    MultiArray copy = denseArray(shape, dataType, source.count());
    const auto count = static_cast<size_t>(source.count());
    // A strided source's raw data pointer does not hold the elements in row-major order, so such a
    // source is read through value(i) instead.
    if (!isPlainRun(source)) {
        genericCopy(source, copy, source.count());
    } else if (source.dataType() == dataType) {
        // Same type on both sides: one byte copy of count elements of that type's size.
        std::memcpy(copy.dataPointer(), source.dataPointer(), count * platform::ml::elementSizeBytes(dataType));
    } else if (source.dataType() == MultiArrayDataType::float32 && dataType == MultiArrayDataType::float16) {
        platform::ml::convertFloatToFloat16(source.data<float>(), copy.data<Float16>(), count);
    } else if (source.dataType() == MultiArrayDataType::float16 && dataType == MultiArrayDataType::float32) {
        platform::ml::convertFloat16ToFloat(source.data<Float16>(), copy.data<float>(), count);
    } else {
        // Every other type pair, such as an int32 source, goes through each element's value.
        genericCopy(source, copy, source.count());
    }
    return copy;
}

}  // namespace

MultiArray int32Array(const std::vector<int64_t>& shape, const std::vector<int32_t>& values) {
    MultiArray array = denseArray(shape, MultiArrayDataType::int32, static_cast<int64_t>(values.size()));
    // Skipped when there are no values; the shape must then hold zero elements, or denseArray has
    // already thrown.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    MultiArray array = denseArray(shape, MultiArrayDataType::float16, static_cast<int64_t>(values.size()));
    platform::ml::convertFloatToFloat16(values.data(), array.data<Float16>(), values.size());
    return array;
}

MultiArray float32Array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    MultiArray array = denseArray(shape, MultiArrayDataType::float32, static_cast<int64_t>(values.size()));
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, const MultiArray& source) {
    return convertedCopy(shape, source, MultiArrayDataType::float16);
}

MultiArray float32Array(const std::vector<int64_t>& shape, const MultiArray& source) {
    return convertedCopy(shape, source, MultiArrayDataType::float32);
}

// Reads all of the source's elements as floats, one per element in row-major order.
std::vector<float> readFloats(const MultiArray& source) { return platform::ml::leadingFloats(source, source.count()); }

void genericCopy(const MultiArray& source, MultiArray& into, int64_t count) {
    // into must hold at least count elements; this loop checks no bound.
    for (int64_t i = 0; i < count; ++i) into.setValue(i, source.value(i));
}

}  // namespace tessaro::KokoroAneArrays
