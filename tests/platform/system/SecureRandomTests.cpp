#include "platform/system/SecureRandom.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"

namespace platform::system {
namespace {

// With 200000 draws over 2^24 steps, a sample that misses the outer 1% of either side has a
// chance of 0.99^200000 (about 1e-873): these checks cannot fail by bad luck.
constexpr size_t drawCount = 200000;

void expectSpreadOverClosedRange(const std::vector<float>& values, float lower, float upper) {
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    EXPECT_GE(*lowest, lower);
    EXPECT_LE(*highest, upper);
    const float margin = (upper - lower) / 100;
    EXPECT_LT(*lowest, lower + margin);
    EXPECT_GT(*highest, upper - margin);
    double sum = 0;
    for (const float value : values) sum += value;
    // The mean of uniform draws lies within a few standard errors (width / sqrt(12 n)) of the middle.
    EXPECT_NEAR(sum / values.size(), (lower + upper) / 2, 10 * (upper - lower) / std::sqrt(12.0 * drawCount));
}

TEST(SecureUniform, FloatsCoverTheClosedRangeAndDifferBetweenCalls) {
    std::vector<float> first(drawCount, 9.0f);
    std::vector<float> second(drawCount, 9.0f);
    fillSecureUniform(first.data(), first.size(), -1.0f, 1.0f);
    fillSecureUniform(second.data(), second.size(), -1.0f, 1.0f);
    expectSpreadOverClosedRange(first, -1.0f, 1.0f);
    EXPECT_NE(first, second);  // no seed: every call draws anew

    std::vector<float> shifted(drawCount);
    fillSecureUniform(shifted.data(), shifted.size(), 2.0f, 6.0f);
    expectSpreadOverClosedRange(shifted, 2.0f, 6.0f);
}

TEST(SecureUniform, HalfPrecisionValuesAreTheDrawnFloatsRounded) {
    std::vector<ml::Float16> halves(drawCount, ml::toFloat16(9.0f));
    fillSecureUniformFloat16(halves.data(), halves.size(), -1.0f, 1.0f);
    std::vector<float> widened(drawCount);
    ml::convertFloat16ToFloat(halves.data(), widened.data(), widened.size());
    expectSpreadOverClosedRange(widened, -1.0f, 1.0f);

    // Nothing to draw leaves the storage alone.
    ml::Float16 untouched = ml::toFloat16(9.0f);
    fillSecureUniformFloat16(&untouched, 0, -1.0f, 1.0f);
    EXPECT_EQ(ml::toFloat(untouched), 9.0f);
}

}  // namespace
}  // namespace platform::system
