#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/MultiArray.h"

// Builders of the chain's input tensors and readers of its outputs. Every builder makes a new
// dense row-major array of the shape; the shape's element count must equal the number of values
// (else ModelError). Any thread.
namespace tessaro::KokoroAneArrays {

platform::ml::MultiArray int32Array(const std::vector<int64_t>& shape, const std::vector<int32_t>& values);
platform::ml::MultiArray float16Array(const std::vector<int64_t>& shape, const std::vector<float>& values);
platform::ml::MultiArray float32Array(const std::vector<int64_t>& shape, const std::vector<float>& values);
// Copies of any array's elements in row-major order of its shape: whole runs where the source is
// dense, element by element (honouring its strides) otherwise.
platform::ml::MultiArray float16Array(const std::vector<int64_t>& shape, const platform::ml::MultiArray& source);
platform::ml::MultiArray float32Array(const std::vector<int64_t>& shape, const platform::ml::MultiArray& source);
std::vector<float> readFloats(const platform::ml::MultiArray& source);
// The first count elements of source, through each element's value, into a dense destination.
void genericCopy(const platform::ml::MultiArray& source, platform::ml::MultiArray& into, int64_t count);

}  // namespace tessaro::KokoroAneArrays
