/*
 * Double-precision loops in which each reduction keeps one running sum, so terms add strictly in
 * index order, unlike the eight-lane float sums.
 */
#include "platform/dsp/VectorOpsDouble.h"

namespace platform::dsp {

double dot(const double* a, const double* b, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

// The dot product of a vector with itself.
double sumOfSquares(const double* a, size_t count) { return dot(a, a, count); }

double distanceSquared(const double* a, const double* b, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double difference = a[i] - b[i];
        sum += difference * difference;
    }
    return sum;
}

void add(const double* a, const double* b, double* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] + b[i];
}

void multiplyScalar(const double* a, double scalar, double* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] * scalar;
}

// Every float is exactly representable as a double, so the widening loses nothing.
void convert(const float* source, double* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = static_cast<double>(source[i]);
}

}  // namespace platform::dsp
