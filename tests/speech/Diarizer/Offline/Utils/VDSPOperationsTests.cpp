/*
 * Tests the numeric helpers of offline diarization: L2 normalisation with a norm floor, a
 * log-sum-exp that stays finite for large inputs, and the linear resampling coefficients of
 * WeightInterpolation. Each test runs a table of worked cases and compares element by element with
 * EXPECT_FLOAT_EQ. A Coefficients object is built once from an input and an output length and then
 * applied with interpolate, so one set of indices and weights serves every input of that length. A
 * mismatched length or a zero length is expected to throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Diarizer/Offline/Utils/WeightInterpolation.h"

namespace tessaro {
namespace {

using Coefficients = WeightInterpolation::InterpolationCoefficients;

// Worked cases: {3, 4} has norm 5 and gives {0.6, 0.8}. An all-zero vector stays zero, because the
// divisor is the floor and 0 divided by it is 0.
TEST(VDSPOperations, L2NormalizeScalesByTheNormWithAFloor) {
    struct Case {
        std::vector<float> input;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{3, 4}, {0.6f, 0.8f}},
        {{0, 0, 0}, {0, 0, 0}},
        {{-2, 0, 0, 0}, {-1, 0, 0, 0}},
        // A norm below 1e-12 is divided by 1e-12, not brought to unit length.
        {{1e-13f, 0}, {1e-13f * 1e12f, 0}},
    };
    for (const auto& c : cases) {
        const auto result = VDSPOperations::l2Normalize(c.input);
        ASSERT_EQ(result.size(), c.expected.size());
        // Streaming the index makes a failure name the element that differs.
        for (size_t i = 0; i < result.size(); ++i) EXPECT_FLOAT_EQ(result[i], c.expected[i]) << i;
    }
}

// exp(1000) overflows float and double alike, so a finite result for {1000, 1000} shows that the
// function does not sum raw exponentials.
TEST(VDSPOperations, LogSumExpStaysFiniteForLargeValues) {
    struct Case {
        std::vector<float> input;
        double expected;  // from the formula in double precision
    };
    const Case cases[] = {
        {{0, 0}, std::log(2.0)},
        {{1000, 1000}, 1000 + std::log(2.0)},
        {{-1000, -1000, -1000}, -1000 + std::log(3.0)},
        {{1, 2, 3}, std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0))},
        {{5}, 5},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(c.input), static_cast<float>(c.expected));
    // An empty input gives the log of an empty sum, minus infinity. EXPECT_EQ is used because
    // infinities compare equal exactly.
    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
}

// Worked with scale = output / input: for 2 -> 4, position 1 is 1.5 / 2 − 0.5 = 0.25, so it reads
// a with weight 0.75 and b with weight 0.25. For 4 -> 2, position 0 is 0.5 / 0.5 − 0.5 = 0.5,
// halfway between a and b.
TEST(WeightInterpolation, WorkedResamplings) {
    // Source positions (i + 0.5) / scale − 0.5, clamped to the source.
    struct Case {
        int64_t inputLength;
        int64_t outputLength;
        std::vector<float> input;
        std::vector<float> expected;
    };
    const float a = 2, b = 6, c = 10, d = 20;
    const Case cases[] = {
        // −0.25, 0.25, 0.75, 1.25 clamp to 0, 0.25, 0.75, 1.
        {2, 4, {a, b}, {a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}},
        // 0.5 and 2.5.
        {4, 2, {a, b, c, d}, {(a + b) / 2, (c + d) / 2}},
        // Every position reads index 0 with weight 1.
        {1, 5, {c}, {c, c, c, c, c}},
        {3, 3, {a, b, c}, {a, b, c}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.inputLength) + " -> " + std::to_string(k.outputLength));
        const Coefficients coefficients(k.inputLength, k.outputLength);
        EXPECT_EQ(coefficients.outputLength(), k.outputLength);
        const auto result = coefficients.interpolate(k.input);
        ASSERT_EQ(result.size(), k.expected.size());
        for (size_t i = 0; i < result.size(); ++i) EXPECT_FLOAT_EQ(result[i], k.expected[i]) << i;
        // An empty input gives an empty result for any coefficients, even though a non-empty input
        // of the wrong length throws.
        EXPECT_TRUE(coefficients.interpolate({}).empty());
    }
    const Coefficients upsample(2, 4);
    // At the clamped ends, positions 0 and 3, the left index carries the whole weight of 1.
    EXPECT_EQ(upsample.leftIndices(), (std::vector<int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(upsample.rightIndices(), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(upsample.leftWeights(), (std::vector<float>{1, 0.75f, 0.25f, 1}));
    // With a single source sample, every right index clamps to 0.
    EXPECT_EQ(Coefficients(1, 4).rightIndices(), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(Coefficients(1, 4).maxSourceIndex(), 0);
}

// Sweeps all 576 length pairs from 1 to 24. Every index must stay in [0, in − 1] with left ≤
// right, and the two weights must add to 1.
TEST(WeightInterpolation, CoefficientsStayInsideTheSourceAndWeightsAddToOne) {
    for (int64_t in = 1; in <= 24; ++in) {
        for (int64_t out = 1; out <= 24; ++out) {
            const Coefficients coefficients(in, out);
            ASSERT_EQ(coefficients.leftIndices().size(), static_cast<size_t>(out));
            int64_t largest = 0;
            for (size_t i = 0; i < static_cast<size_t>(out); ++i) {
                const int64_t left = coefficients.leftIndices()[i];
                const int64_t right = coefficients.rightIndices()[i];
                EXPECT_TRUE(0 <= left && left <= right && right <= in - 1) << in << " -> " << out << " at " << i;
                EXPECT_NEAR(coefficients.leftWeights()[i] + coefficients.rightWeights()[i], 1.0f, 1e-6f);
                largest = std::max(largest, right);
            }
            // maxSourceIndex must equal the largest right index used.
            EXPECT_EQ(coefficients.maxSourceIndex(), largest);
        }
    }
}

TEST(WeightInterpolation, MisuseIsRefused) {
    // Zero lengths are refused, and so is an input whose size differs from the input length the
    // coefficients were built for.
    EXPECT_THROW(Coefficients(0, 4), std::invalid_argument);
    EXPECT_THROW(Coefficients(4, 0), std::invalid_argument);
    EXPECT_THROW(Coefficients(4, 2).interpolate({1, 2}), std::invalid_argument);
}

}  // namespace
}  // namespace tessaro
