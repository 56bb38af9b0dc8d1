#pragma once

#include <cstddef>

// Reductions and element-wise math on contiguous single-precision vectors of `count` elements.
// Sums run in eight interleaved partial sums (so the compiler vectorizes them) that are added at
// the end; `out` may alias the input.
namespace platform::dsp {

// Sum of a[i] * b[i]; 0 for no elements.
float dot(const float* a, const float* b, size_t count);
// Sum of a[i]; 0 for no elements.
float sum(const float* a, size_t count);
// out = a + scalar
void addScalar(const float* a, float scalar, float* out, size_t count);
// out = e^a, element-wise.
void exponential(const float* a, float* out, size_t count);

}  // namespace platform::dsp
