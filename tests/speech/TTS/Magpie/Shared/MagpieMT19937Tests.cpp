#include "speech/TTS/Magpie/Shared/MagpieMT19937.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {
namespace {

// The next output after the generator has been advanced, for counting what a call consumed.
uint32_t mtOutputAfter(MagpieMT19937 generator, int skipped) {
    for (int i = 0; i < skipped; ++i) generator.genrandInt32();
    return generator.genrandInt32();
}

TEST(MagpieMT19937Test, OutputsEqualTheReferenceTwister) {
    // The reference first output of init_genrand(5489), and the standard library's mt19937 (the
    // same reference algorithm, written independently) across two state regenerations.
    EXPECT_EQ(MagpieMT19937(5489).genrandInt32(), 3499211612u);
    for (const uint32_t seed : {0u, 1u, 42u, 5489u, 0xFFFFFFFFu}) {
        MagpieMT19937 ours(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 1500; ++i)
            ASSERT_EQ(ours.genrandInt32(), reference()) << "seed " << seed << " output " << i;
    }
    MagpieMT19937 standard(5489);
    for (int i = 0; i < 9999; ++i) standard.genrandInt32();
    EXPECT_EQ(standard.genrandInt32(), 4123659995u);  // the 10000th output, as the C++ standard fixes it
}

TEST(MagpieMT19937Test, UniformDoublesEqualNumPysRandomSample) {
    // NumPy's legacy RandomState: seed(0) then rand() and seed(42) then rand().
    const struct {
        uint32_t seed;
        std::vector<double> expected;
    } cases[] = {
        {0, {0.5488135039273248, 0.7151893663724195, 0.6027633760716439}},
        {42, {0.3745401188473625, 0.9507143064099162, 0.7319939418114051}},
    };
    for (const auto& c : cases) {
        MagpieMT19937 generator(c.seed);
        for (const double value : c.expected) EXPECT_EQ(generator.uniformDouble(), value) << "seed " << c.seed;
    }
}

TEST(MagpieMT19937Test, NextCombinesTwoOutputsLowFirst) {
    MagpieMT19937 generator(9);
    MagpieMT19937 twin(9);
    const uint64_t first = twin.genrandInt32();
    const uint64_t second = twin.genrandInt32();
    EXPECT_EQ(generator.next(), second * 4294967296ull + first);
    EXPECT_EQ(generator.genrandInt32(), twin.genrandInt32());
    // It is a uniform random bit generator of the standard library.
    std::uniform_int_distribution<int> die(1, 6);
    EXPECT_GE(die(generator), 1);
}

TEST(MagpieSamplerRngTest, SeedsKeepTheirLowThirtyTwoBits) {
    MagpieSamplerRng low(5);
    MagpieSamplerRng high((uint64_t{1} << 32) + 5);
    MagpieMT19937 plain(5);
    for (int i = 0; i < 4; ++i) {
        const uint32_t expected = plain.genrandInt32();
        EXPECT_EQ(low.mt().genrandInt32(), expected);
        EXPECT_EQ(high.mt().genrandInt32(), expected);
    }
    // Without a seed the stream comes from the system's random source: two generators differ.
    std::set<uint64_t> unseeded;
    for (int i = 0; i < 3; ++i) unseeded.insert(MagpieSamplerRng(std::nullopt).mt().next());
    EXPECT_GT(unseeded.size(), 1u);
}

TEST(MagpieMT19937Test, WeightedChoiceFollowsTheCumulativeWeights) {
    const struct {
        const char* name;
        std::vector<double> weights;
        int64_t expected;  // -1: any
        int draws;
    } cases[] = {
        {"all zero", {0, 0, 0}, 2, 0},
        {"all negative", {-1, -2}, 1, 0},
        {"NaN and zero", {NAN, 0}, 1, 0},
        {"one-hot", {0, 1, 0}, 1, 2},
        {"negative counts as zero", {-1, 1}, 1, 2},
        {"NaN counts as zero", {NAN, 3, 0}, 1, 2},
        {"unnormalised", {0, 0, 5}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t seed : {0u, 1u, 2u, 3u}) {
            MagpieMT19937 generator(seed);
            EXPECT_EQ(generator.numpyChoice(c.weights), c.expected);
            EXPECT_EQ(generator.genrandInt32(), mtOutputAfter(MagpieMT19937(seed), c.draws));
        }
    }
    MagpieMT19937 empty(0);
    EXPECT_THROW(empty.numpyChoice(std::vector<double>{}), MagpieError);
}

TEST(MagpieMT19937Test, WeightedChoiceTakesTheRightSideAtATie) {
    // After seed(0) the draw is u = 0.5488135039273248; with the weights [u, 1 - u] (summing to
    // exactly 1) the target equals the first cumulative weight, so the search goes right.
    const double u = MagpieMT19937(0).uniformDouble();
    ASSERT_EQ(u + (1.0 - u), 1.0);
    EXPECT_EQ(MagpieMT19937(0).numpyChoice(std::vector<double>{u, 1.0 - u}), 1);
    EXPECT_EQ(MagpieMT19937(0).numpyChoice(std::vector<double>{std::nextafter(u, 1.0), 1.0 - u}), 0);
    // Weights need not sum to one: the target is scaled by their total.
    EXPECT_EQ(MagpieMT19937(0).numpyChoice(std::vector<double>{2 * u, 2 * (1.0 - u)}), 1);
    EXPECT_EQ(MagpieMT19937(0).numpyChoice(std::vector<double>{0.6, 0.4}), 0);
}

TEST(MagpieSamplerRngTest, SinglePrecisionChoice) {
    const struct {
        const char* name;
        std::vector<float> weights;
        int64_t expected;
        int draws;
    } cases[] = {
        {"empty", {}, -1, 0},
        {"all zero", {0, 0, 0}, 2, 0},
        {"one-hot", {0, 1, 0}, 1, 2},
        {"negative counts as zero", {-1, 1}, 1, 2},
        {"only the last", {0, 0, 0.25f}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint64_t seed : {0u, 7u, 11u}) {
            MagpieSamplerRng rng(seed);
            EXPECT_EQ(rng.numpyChoice(c.weights), c.expected);
            EXPECT_EQ(rng.mt().genrandInt32(), mtOutputAfter(MagpieMT19937(static_cast<uint32_t>(seed)), c.draws));
        }
    }
    // The draw is the double one's on the same cumulative weights: u = 0.5488... after seed 0.
    EXPECT_EQ(MagpieSamplerRng(0).numpyChoice(std::vector<float>{0.5f, 0.5f}), 1);
    EXPECT_EQ(MagpieSamplerRng(0).numpyChoice(std::vector<float>{0.6f, 0.4f}), 0);
    EXPECT_EQ(MagpieSamplerRng(42).numpyChoice(std::vector<float>{0.3f, 0.1f, 0.6f}), 1);  // u = 0.3745...
}

}  // namespace
}  // namespace tessaro
