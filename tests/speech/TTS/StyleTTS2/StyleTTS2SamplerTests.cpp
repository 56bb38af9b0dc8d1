/*
 * Tests the two deterministic pieces of the StyleTTS2 sampler: the Karras sigma schedule and the
 * seeded Gaussian noise source. The schedule is checked against fixed values, both for the
 * engine's constants and for a two-step case. The noise source is checked against SplitMix64
 * outputs turned into normals by the cosine half of Box-Muller. Drawing noise in pieces must give
 * the same values and end state as one draw, which the synthesizer depends on.
 */
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.h"
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

namespace tessaro {
namespace {

using StyleConstants = StyleTTS2Constants;

// Each schedule starts at sigmaMax, falls to sigmaMin and ends with an appended 0, so n steps give
// n + 1 values. Fewer than two steps throws.
TEST(StyleTTS2DiffusionScheduleTest, KarrasScheduleFallsFromMaxToMinThenZero) {
    // The six values of the engine's schedule, to six significant digits.
    const std::vector<double> expected{3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    // The tolerance is relative to each expected value, so the final 0.0 has to match exactly.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(StyleConstants::diffusionSteps, StyleConstants::sigmaMin,
                                                                 StyleConstants::sigmaMax, StyleConstants::rhoSchedule);
    ASSERT_EQ(sigmas.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    EXPECT_EQ(sigmas.back(), 0.0);

    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.25, 2.0, 7.0);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 2.0, 1e-12);
    EXPECT_NEAR(two[1], 0.25, 1e-12);
    EXPECT_EQ(two[2], 0.0);
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.25, 2.0, 7.0), std::invalid_argument);
}

// Box-Muller's cosine half from two SplitMix64 outputs, written out in double.
double boxMullerFrom(uint64_t first, uint64_t second) {
    // Shifting out 11 bits keeps the top 53, and dividing by 2^53 maps them into [0, 1).
    const double u1 = static_cast<double>(first >> 11) / 9007199254740992.0;
    const double u2 = static_cast<double>(second >> 11) / 9007199254740992.0;
    // Only the cosine half is used, so each Gaussian consumes two generator outputs.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

TEST(StyleTTS2NoiseSourceTest, SeedOneFollowsThePublishedSplitMix64Sequence) {
    // The first four outputs of SplitMix64 seeded with 1, as published with the generator.
    const uint64_t outputs[] = {0x910A2DEC89025CC1ull, 0xBEEB8DA1658EEC67ull, 0xF893A2EEFB32555Eull,
                                0x71C18690EE42C90Bull};
    StyleTTS2NoiseSource source(1);
    const float first = source.nextGaussian();
    // After one Gaussian, the state has moved by the SplitMix64 increment twice, once for each
    // output consumed.
    EXPECT_EQ(source.state, 1 + 2 * 0x9E3779B97F4A7C15ull);
    const float second = source.nextGaussian();
    EXPECT_EQ(first, static_cast<float>(boxMullerFrom(outputs[0], outputs[1])));
    EXPECT_EQ(second, static_cast<float>(boxMullerFrom(outputs[2], outputs[3])));
    EXPECT_NEAR(first, -0.0282497, 5e-8);
    EXPECT_NEAR(second, -0.2279195, 5e-8);
}

// Seed 0 is replaced by the fixed seed: the state and every draw match a source built with that
// seed directly.
TEST(StyleTTS2NoiseSourceTest, SeedZeroStandsForTheFixedSeed) {
    StyleTTS2NoiseSource zero(0);
    StyleTTS2NoiseSource fixed(0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(zero.state, 0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(zero.nextGaussianArray(16), fixed.nextGaussianArray(16));
}

// The synthesizer draws 256 values and then 1024 from one source. Those must equal a single draw
// of 1280 values and leave the same state.
TEST(StyleTTS2NoiseSourceTest, OneArrayEqualsTheSynthesizersTwoDraws) {
    StyleTTS2NoiseSource whole(42);
    StyleTTS2NoiseSource split(42);
    const std::vector<float> all = whole.nextGaussianArray(1280);
    std::vector<float> parts = split.nextGaussianArray(256);
    const std::vector<float> rest = split.nextGaussianArray(1024);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, parts);
    EXPECT_EQ(whole.state, split.state);

    // The values are standard normal: mean and variance of 1280 draws near 0 and 1.
    double sum = 0, squares = 0;
    // The comma operator accumulates the sum and the sum of squares in one pass.
    for (float v : all) sum += v, squares += static_cast<double>(v) * v;
    EXPECT_NEAR(sum / 1280, 0.0, 0.1);
    EXPECT_NEAR(squares / 1280, 1.0, 0.15);

    // Asking for zero values returns nothing and leaves the state unchanged. A negative count
    // throws instead.
    const uint64_t before = whole.state;
    EXPECT_TRUE(whole.nextGaussianArray(0).empty());
    EXPECT_EQ(whole.state, before);
    EXPECT_THROW(whole.nextGaussianArray(-1), std::invalid_argument);
}

}  // namespace
}  // namespace tessaro
