#pragma once

#include <cstddef>

// Element-wise routines on contiguous single-precision vectors of `count` elements. Plain loops
// the compiler vectorizes; `out` may alias an input.
namespace platform::dsp {

void clear(float* out, size_t count);
void fill(float value, float* out, size_t count);
void add(const float* a, const float* b, float* out, size_t count);
void multiply(const float* a, const float* b, float* out, size_t count);
void multiplyScalar(const float* a, float scalar, float* out, size_t count);
// out = a * scalar + b
void multiplyScalarAdd(const float* a, float scalar, const float* b, float* out, size_t count);
void square(const float* a, float* out, size_t count);
// out = a^2 + b^2, the power of split complex values.
void squaredMagnitude(const float* real, const float* imag, float* out, size_t count);
// The largest absolute value; NaN elements are skipped; 0 for no elements.
float maxMagnitude(const float* a, size_t count);

}  // namespace platform::dsp
