#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace tessaro::testing {

// Short names for the element types tests spell out most.
inline constexpr auto f32 = platform::ml::MultiArrayDataType::float32;

// A dense array holding the values in row-major order (a single value fills every element).
platform::ml::MultiArray makeMultiArray(std::vector<int64_t> shape, platform::ml::MultiArrayDataType dataType,
                                        const std::vector<double>& values);
// Every element in row-major logical order, read through the strides.
std::vector<double> multiArrayValues(const platform::ml::MultiArray& array);
// A dense copy with storage of its own.
platform::ml::MultiArray cloneMultiArray(const platform::ml::MultiArray& array);

}  // namespace tessaro::testing
