#include "platform/dsp/Blas.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/VectorOps.h"

namespace platform::dsp {
namespace {

TEST(BlasTest, ProductsAreRowMajor) {
    // A = [[1, 2, 3], [4, 5, 6]], B = [[1, 0], [0, 1], [2, -1]]; results worked by hand.
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> x = {1, -1, 2};
    std::vector<float> y(2);
    gemv(a.data(), 2, 3, x.data(), y.data());
    EXPECT_EQ(y, (std::vector<float>{5, 11}));

    const std::vector<float> b = {1, 0, 0, 1, 2, -1};
    std::vector<float> c(4);
    gemm(a.data(), b.data(), c.data(), 2, 2, 3);
    EXPECT_EQ(c, (std::vector<float>{7, -1, 16, -1}));
}

TEST(BlasTest, CopyStridedGathersAndScatters) {
    const std::vector<float> source = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        ptrdiff_t sourceStride;
        ptrdiff_t destinationStride;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {2, 1, {0, 2, 4, 6, -9, -9, -9, -9}},   // every second element, packed
        {1, 2, {0, -9, 1, -9, 2, -9, 3, -9}},   // packed into every second slot
        {-2, 1, {6, 4, 2, 0, -9, -9, -9, -9}},  // a negative stride walks backwards
    };
    for (const auto& c : cases) {
        std::vector<float> destination(8, -9.0f);
        copyStrided(4, source.data(), c.sourceStride, destination.data(), c.destinationStride);
        EXPECT_EQ(destination, c.expected) << c.sourceStride << " " << c.destinationStride;
    }
}

TEST(VectorOpsTest, MaxMagnitudeSkipsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.25f, nan, -0.75f, 0.5f};
    EXPECT_EQ(maxMagnitude(values.data(), values.size()), 0.75f);
    EXPECT_EQ(maxMagnitude(values.data(), 0), 0.0f);
}

}  // namespace
}  // namespace platform::dsp
