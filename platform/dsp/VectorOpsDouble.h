#pragma once

#include <cstddef>

// Element-wise routines on contiguous double-precision vectors of `count` elements, and the
// widening of single-precision values. Plain loops the compiler vectorizes; `out` may alias an
// input.
namespace platform::dsp {

double dot(const double* a, const double* b, size_t count);
double sumOfSquares(const double* a, size_t count);
// Sum of (a - b)^2.
double distanceSquared(const double* a, const double* b, size_t count);
void add(const double* a, const double* b, double* out, size_t count);
void multiplyScalar(const double* a, double scalar, double* out, size_t count);
void convert(const float* source, double* destination, size_t count);

}  // namespace platform::dsp
