/*
 * Single-precision reductions and element-wise math. dot and sum share one eight-lane accumulator,
 * so for a given count both add their terms in the same fixed order.
 */
#include "platform/dsp/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::dsp {

namespace {

constexpr size_t reductionLanes = 8;

// Lane k sums the terms k, k + 8, k + 16, …; the lanes are then added in order.
template <typename Term>
float sumOfTerms(size_t count, Term term) {
    float lanes[reductionLanes] = {};
    // whole is count rounded down to a multiple of 8. For count 19, whole = 16, and terms 16, 17
    // and 18 go into lanes 0, 1 and 2 rather than a separate tail sum. A count of 0 gives 0.
    const size_t whole = count - count % reductionLanes;
    for (size_t i = 0; i < whole; i += reductionLanes) {
        for (size_t k = 0; k < reductionLanes; ++k) lanes[k] += term(i + k);
    }
    for (size_t i = whole; i < count; ++i) lanes[i - whole] += term(i);
    float total = 0.0f;
    for (float lane : lanes) total += lane;
    return total;
}

}  // namespace

float dot(const float* a, const float* b, size_t count) {
    return sumOfTerms(count, [a, b](size_t i) { return a[i] * b[i]; });
}

float sum(const float* a, size_t count) {
    return sumOfTerms(count, [a](size_t i) { return a[i]; });
}

void addScalar(const float* a, float scalar, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = a[i] + scalar;
}

void exponential(const float* a, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = std::exp(a[i]);
}

void log10(const float* a, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = std::log10(a[i]);
}

void clip(const float* a, float low, float high, float* out, size_t count) {
    // NaN inputs come out as NaN, since neither std::max nor std::min replaces a NaN first
    // argument. When low is above high, every result is high.
    for (size_t i = 0; i < count; ++i) out[i] = std::min(std::max(a[i], low), high);
}

MaxWithIndex maxWithIndex(const float* a, size_t count) {
    // found lets the first element equal to -infinity claim the index. After that only a strictly
    // larger value replaces it, so ties keep the first index; for {NaN, 3, 3}, index 1 wins.
    MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        if (a[i] > best.value || (!found && a[i] == best.value)) {
            best = {a[i], i};
            found = true;
        }
    }
    return best;
}

}  // namespace platform::dsp
