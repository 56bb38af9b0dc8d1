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

// out = log10(a), element-wise.
void log10(const float* a, float* out, size_t count);

// out = a clamped to [low, high], element-wise.
void clip(const float* a, float low, float high, float* out, size_t count);

// The largest element and its index, the first among equal maxima; NaN elements never win.
// Index 0 and -infinity for no elements.
struct MaxWithIndex {
    float value;
    size_t index;
};
MaxWithIndex maxWithIndex(const float* a, size_t count);

}  // namespace platform::dsp
