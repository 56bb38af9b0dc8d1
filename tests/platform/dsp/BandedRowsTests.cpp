#include "platform/dsp/BandedRows.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dsp {
namespace {

TEST(BandedRows, ProductsMatchTheDenseRows) {
    // A triangle, a row with a zero inside its run, a row of zeros and a single weight at the end.
    const std::vector<std::vector<float>> rows = {
        {0.0f, 0.5f, 1.0f, 0.5f, 0.0f},
        {2.0f, 0.0f, 0.0f, 3.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 0.0f, -1.0f},
    };
    const BandedRows banded(rows);
    ASSERT_EQ(banded.rowCount(), 4u);
    const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    std::vector<float> out(4, 99.0f);
    banded.multiply(x.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{6.0f, 14.0f, 0.0f, -5.0f}));
    EXPECT_EQ(BandedRows().rowCount(), 0u);
}

}  // namespace
}  // namespace platform::dsp
