/*
 * Converts between flat value spans and the runtime's multi-arrays for the StyleTTS2 stages. Both
 * constructors share one template that checks the shape against the value count before it
 * allocates and copies. Extraction reads an array back as floats, either straight from its buffer
 * or element by element.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"

#include <algorithm>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelError.h"

namespace tessaro {

using platform::ml::ModelError;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The shape's element count is its product. An empty shape is refused even though its product is
// 1, so a single value must be given shape [1]. For example, shape {1, 3} takes exactly 3 values,
// and a span of 4 throws invalidArray.
template <typename T>
MultiArray styleMakeArray(std::span<const T> values, const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
    int64_t count = 1;
    for (const int64_t dimension : shape) count *= dimension;
    if (shape.empty() || count != static_cast<int64_t>(values.size())) {
        throw ModelError(ModelError::Kind::invalidArray,
                         "Shape " + platform::foundation::describeList(shape) + " does not hold " +
                             std::to_string(values.size()) + " values");
    }
    MultiArray array(shape, dataType);
    std::copy(values.begin(), values.end(), array.data<T>());
    return array;
}

}  // namespace

MultiArray StyleTTS2MultiArray::makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape) {
    return styleMakeArray(values, shape, MultiArrayDataType::float32);
}

MultiArray StyleTTS2MultiArray::makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    return styleMakeArray(values, shape, MultiArrayDataType::int32);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const MultiArray& array) {
    std::vector<float> values(static_cast<size_t>(array.count()));
    // Only a float32 array with dense strides is copied straight from its buffer.
    if (array.dataType() == MultiArrayDataType::float32 && array.hasDenseStrides()) {
        const float* data = array.data<float>();
        std::copy(data, data + values.size(), values.begin());
        return values;
    }
    // Any other data type or layout falls back to reading each element by its flat row-major index
    // and converting it to float.
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

std::vector<int64_t> StyleTTS2MultiArray::shape(const MultiArray& array) { return array.shape(); }

}  // namespace tessaro
