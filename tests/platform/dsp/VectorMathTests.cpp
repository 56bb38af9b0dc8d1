/*
 * Tests the float routines in VectorMath. dot and sum are run at lengths on both sides of
 * multiples of eight, addScalar and exponential in place, clip followed by log10, and maxWithIndex
 * with a NaN, tied maxima and a zero count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/dsp/VectorMath.h"

namespace platform::dsp {
namespace {

TEST(VectorMath, DotAndSumCoverEveryElementWhateverTheLength) {
    // Lengths around the eight partial sums; the terms are small integers, so every sum is exact.
    for (size_t count : {0u, 1u, 7u, 8u, 9u, 17u, 256u}) {
        std::vector<float> a(count), b(count);
        float expectedDot = 0, expectedSum = 0;
        for (size_t i = 0; i < count; ++i) {
            // a cycles through -2 to 2 and b through 1 to 3; for i = 7, a is 0 and b is 2.
            a[i] = static_cast<float>(i % 5) - 2;
            b[i] = static_cast<float>(i % 3) + 1;
            expectedDot += a[i] * b[i];
            expectedSum += a[i];
        }
        EXPECT_EQ(dot(a.data(), b.data(), count), expectedDot) << count;
        EXPECT_EQ(sum(a.data(), count), expectedSum) << count;
    }
}

TEST(VectorMath, AddScalarAndExponentialWorkInPlace) {
    std::vector<float> values = {-1.0f, 0.0f, 2.0f};
    addScalar(values.data(), 1.0f, values.data(), values.size());
    EXPECT_EQ(values, (std::vector<float>{0.0f, 1.0f, 3.0f}));
    // After the shift the values are 0, 1 and 3, so the first result is exp(0) = 1.
    exponential(values.data(), values.data(), values.size());
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_FLOAT_EQ(values[1], std::exp(1.0f));
    EXPECT_FLOAT_EQ(values[2], std::exp(3.0f));
}

TEST(VectorMath, Log10ClipAndMaximumWithIndex) {
    std::vector<float> values = {0.0f, 10.0f, 1000.0f, 1e30f};
    // Clipping to [1e-10, 100] maps 0 to 1e-10 and 1e30 to 100, so log10 gives -10 and 2 for those
    // two.
    clip(values.data(), 1e-10f, 100.0f, values.data(), values.size());
    log10(values.data(), values.data(), values.size());
    EXPECT_EQ(values, (std::vector<float>{-10.0f, 1.0f, 2.0f, 2.0f}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> ties = {nan, -3.0f, 5.0f, 1.0f, 5.0f};
    const MaxWithIndex best = maxWithIndex(ties.data(), ties.size());
    EXPECT_EQ(best.value, 5.0f);
    EXPECT_EQ(best.index, 2u);  // the first of the equal maxima, never the NaN
    // A count of zero yields index 0.
    EXPECT_EQ(maxWithIndex(ties.data(), 0).index, 0u);
}

}  // namespace
}  // namespace platform::dsp
