/*
 * Plain single-precision loops, each writing out[i] only from element i of its inputs. Because of
 * that, out may be the same array as an input.
 */
#include "platform/dsp/VectorOps.h"

#include <cmath>

namespace platform::dsp {

// Zeroing is fill with 0.
void clear(float* out, size_t count) { fill(0.0f, out, count); }

void fill(float value, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = value;
}

void add(const float* a, const float* b, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] + b[i];
}

void multiply(const float* a, const float* b, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

void multiplyScalar(const float* a, float scalar, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] * scalar;
}

void multiplyScalarAdd(const float* a, float scalar, const float* b, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] * scalar + b[i];
}

void square(const float* a, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] * a[i];
}

void squaredMagnitude(const float* real, const float* imag, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = real[i] * real[i] + imag[i] * imag[i];
}

float maxMagnitude(const float* a, size_t count) {
    // Starting at 0 makes an empty or all-NaN input return 0. For {-3, NaN, 2}, peak becomes 3 and
    // stays 3.
    float peak = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(a[i]);
        // Written so a NaN never wins the comparison.
        peak = magnitude > peak ? magnitude : peak;
    }
    return peak;
}

}  // namespace platform::dsp
