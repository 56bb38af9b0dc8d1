#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace tessaro {

// Model inputs from flat arrays and model outputs back to flat arrays, for the StyleTTS2 stages.
struct StyleTTS2MultiArray {
    StyleTTS2MultiArray() = delete;

    // A dense array of the shape holding the values in row-major order. Throws
    // platform::ml::ModelError when the shape's element count is not the value count, or the
    // shape is one the runtime refuses (none: a scalar is written as [1]).
    static platform::ml::MultiArray makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
    static platform::ml::MultiArray makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);

    // Every element as a 32-bit float, in row-major order of the shape (read through the strides).
    static std::vector<float> extractFloats(const platform::ml::MultiArray& array);
    static std::vector<int64_t> shape(const platform::ml::MultiArray& array);
};

}  // namespace tessaro
