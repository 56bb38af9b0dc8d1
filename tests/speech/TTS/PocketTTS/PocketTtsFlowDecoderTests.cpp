/*
 * Tests the noise and integration steps of PocketTtsSynthesizer::flowDecode. SeededRNG is first
 * compared word for word with ReferenceGenerator, an independent SplitMix64-seeded xoshiro256**
 * with the same bounded unit-float and Box-Muller draws. flowDecode is then run against a
 * synthetic flow decoder whose velocity has a closed form, so each latent can be recomputed
 * exactly. The fixture clears the backend's recorded calls on construction, and the tests read
 * back the (s, t) times each decoder call received.
 */
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro {
namespace {

using platform::foundation::Json;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// The expected values below come from this straightforward transcription of the published
// reference generators (Vigna's splitmix64.c and xoshiro256starstar.c), kept apart from the code
// under test, and from the multiply-and-reject bounded draw written out with plain arithmetic.
struct ReferenceGenerator {
    // Four 64-bit state words, filled in order by successive SplitMix64 outputs of the seed.
    uint64_t s[4];

    explicit ReferenceGenerator(uint64_t seed) {
        uint64_t x = seed;
        for (auto& word : s) {
            uint64_t z = (x += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            word = z ^ (z >> 31);
        }
    }
    // This is only called with k of 7 and 45, and k = 0 would shift by 64.
    static uint64_t rotl(const uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // k / 2^24 for k uniform in 0 ... 2^24: a draw below 2^24 + 1 by multiplying a 32-bit value
    // by the bound and keeping the high half, drawing again when the low half falls in the
    // (2^32 mod bound) values that would bias it.
    float unitFloat() {
        const uint64_t bound = (1ull << 24) + 1;
        // 2^32 = 256 * (2^24 + 1) - 256, so biased is 2^24 + 1 - 256 = 16776961 and about 0.39% of
        // 32-bit values are rejected.
        const uint64_t biased = (1ull << 32) % bound;
        uint64_t product = (next() & 0xffffffffull) * bound;
        while ((product & 0xffffffffull) < biased) product = (next() & 0xffffffffull) * bound;
        // product >> 32 lies in 0 ... 2^24, so dividing by 2^24 gives values from 0 to 1, with
        // both ends reachable.
        return static_cast<float>(product >> 32) / 16777216.0f;
    }
    // Box-Muller with 2π rounded down to 6.2831850 in single precision, u1 kept off zero.
    float gaussian() {
        float u1 = unitFloat();
        // log(0) would be infinite, while the smallest denormal keeps the radius finite at about
        // sqrt(2 * 103.28) ≈ 14.4.
        if (u1 == 0) u1 = std::numeric_limits<float>::denorm_min();
        const float u2 = unitFloat();
        // Only the cosine branch is used, so each gaussian consumes two unit floats, plus any
        // rejected draws.
        return std::sqrt(-2.0f * std::log(u1)) * std::cos(u2 * 6.2831850f);
    }
};

MultiArray flowTransformerOut() {
    MultiArray array({1, 1, 1024}, MultiArrayDataType::float32);
    // Element j holds 0.001 * j, so all 1024 values are distinct.
    for (int64_t j = 0; j < array.count(); ++j) array.setValue(j, 0.001 * static_cast<double>(j));
    return array;
}

// The synthetic flow decoder's velocity (tests/support/tts/PocketTtsModels.h).
float syntheticVelocity(const MultiArray& transformer, size_t i, float latent, float s, float t) {
    return transformer.data<float>()[i] + 0.5f * latent + s + 2.0f * t;
}

TEST(SeededRNG, SeedsFromSplitMix64AndRunsXoshiro256StarStar) {
    const SeededRNG zero(0);
    EXPECT_EQ(zero.state[0], 0xE220A8397B1DCDAFull);  // SplitMix64(0)'s published first output
    for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{42}, ~uint64_t{0}}) {
        SCOPED_TRACE(seed);
        SeededRNG rng(seed);
        ReferenceGenerator reference(seed);
        // The whole state must match right after seeding, before any draw.
        EXPECT_EQ(rng.state, (std::array<uint64_t, 4>{reference.s[0], reference.s[1], reference.s[2], reference.s[3]}));
        int mismatches = 0;
        // Counting mismatches keeps a failing seed to one report instead of a thousand.
        for (int i = 0; i < 1000; ++i) mismatches += rng.next() != reference.next();
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(SeededRNG, UnitFloatsMatchTheBoundedDrawIncludingItsRejections) {
    // About 4 in 1000 draws are rejected, so 20000 draws take that path many times over.
    SeededRNG rng(7);
    ReferenceGenerator reference(7);
    int mismatches = 0;
    for (int i = 0; i < 20000; ++i) mismatches += rng.nextUnitFloat() != reference.unitFloat();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(rng.next(), reference.next());  // both consumed the same outputs
}

class PocketTtsFlowDecoderTest : public ::testing::Test {
protected:
    // Without this, recordings from earlier tests would leak into flowDecoderTimes and
    // recordedCalls.
    PocketTtsFlowDecoderTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    platform::ml::Model decoder(const testing::pocket_tts::FlowDecoderOptions& options = {}) {
        return testing::pocket_tts::loadFlowDecoder(home_.root(), options);
    }
    std::string failure(const platform::ml::Model& model, const MultiArray& transformer, int64_t numSteps,
                        float temperature) {
        // Each call gets a fresh seed-1 generator, and only the detail text of the PocketTTSError
        // is returned.
        SeededRNG rng(1);
        return testing::errorThrownBy<PocketTTSError>([&] {
                   PocketTtsSynthesizer::flowDecode(transformer, numSteps, temperature, model, rng);
               })
            .detail();
    }

    testing::TemporaryHome home_;
};

TEST_F(PocketTtsFlowDecoderTest, NoiseIsScaledGaussianDrawsOfTheSeed) {
    const auto model = decoder();
    for (const float temperature : {1.0f, 0.49f}) {
        SCOPED_TRACE(temperature);
        SeededRNG rng(2024);
        // Zero steps make no decoder call, so the latent is the noise alone: 32 draws of
        // sqrt(temperature) * gaussian, scaled by 0.7 for temperature 0.49.
        const auto latent = PocketTtsSynthesizer::flowDecode(flowTransformerOut(), 0, temperature, model, rng);
        ReferenceGenerator reference(2024);
        ASSERT_EQ(latent.size(), 32u);
        for (size_t i = 0; i < latent.size(); ++i) {
            EXPECT_FLOAT_EQ(latent[i], std::sqrt(temperature) * reference.gaussian()) << i;
        }
        // The generator must end where 32 gaussians leave the reference, so flowDecode draws no
        // extra values.
        EXPECT_EQ(rng.next(), reference.next());
    }
    EXPECT_TRUE(testing::pocket_tts::flowDecoderTimes().empty());
}

TEST_F(PocketTtsFlowDecoderTest, EulerStepsFollowTheVelocity) {
    const auto model = decoder({.laterOutputs = {"a_later"}});  // the velocity is the first declared output
    const auto transformer = flowTransformerOut();
    const struct {
        int64_t numSteps;
        std::vector<std::pair<float, float>> times;
    } cases[] = {
        {1, {{0.0f, 1.0f}}},
        {8, {{0.0f, 0.125f}, {0.125f, 0.25f}, {0.25f, 0.375f}, {0.375f, 0.5f}, {0.5f, 0.625f}, {0.625f, 0.75f},
             {0.75f, 0.875f}, {0.875f, 1.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numSteps);
        testing::SyntheticBackend::install().clearRecordedCalls();
        SeededRNG rng(99);
        const auto latent = PocketTtsSynthesizer::flowDecode(transformer, c.numSteps, 0.7f, model, rng);
        // The decoder must see numSteps equal intervals covering 0 to 1 in order.
        EXPECT_EQ(testing::pocket_tts::flowDecoderTimes(), c.times);

        ReferenceGenerator reference(99);
        std::vector<float> expected(32);
        for (auto& value : expected) value = std::sqrt(0.7f) * reference.gaussian();
        // The expected latent repeats the Euler update x += v(x, s, t) * dt from the same noise
        // that flowDecode drew.
        const float dt = 1.0f / static_cast<float>(c.numSteps);
        for (const auto& [s, t] : c.times) {
            std::vector<float> velocity(32);
            for (size_t i = 0; i < 32; ++i) velocity[i] = syntheticVelocity(transformer, i, expected[i], s, t);
            for (size_t i = 0; i < 32; ++i) expected[i] += velocity[i] * dt;
        }
        for (size_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(latent[i], expected[i]) << i;
    }
}

TEST_F(PocketTtsFlowDecoderTest, TemperatureZeroStartsFromZeroAndStillAdvancesTheGenerator) {
    const auto model = decoder();
    const auto transformer = flowTransformerOut();
    SeededRNG rng(5);
    SeededRNG expectedAfter = rng;
    // 32 gaussians use 64 unit floats, and at temperature 0 they are still drawn, though the
    // latent input stays 0.
    for (int i = 0; i < 64; ++i) expectedAfter.nextUnitFloat();
    const auto latent = PocketTtsSynthesizer::flowDecode(transformer, 1, 0.0f, model, rng);
    EXPECT_EQ(rng.state, expectedAfter.state);
    // One step from a zero latent over s = 0, t = 1 adds v = transformer + 0.5 * 0 + 0 + 2 * 1, so
    // element 3 becomes 0.003 + 2.
    for (size_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(latent[i], transformer.data<float>()[i] + 2.0f) << i;

    const auto records = testing::SyntheticBackend::install().recordedCalls("flow_decoder");
    ASSERT_EQ(records.size(), 1u);
    const auto latentInput = records[0].inputs.multiArray("latent");
    for (int64_t i = 0; i < 32; ++i) EXPECT_EQ(latentInput->value(i), 0.0);
}

TEST_F(PocketTtsFlowDecoderTest, ReadsSixteenBitAndStridedTransformerOutputsByValue) {
    // Eighths up to 127.875 are exact in 16 bits.
    MultiArray dense({1, 1, 1024}, MultiArrayDataType::float32);
    MultiArray half({1, 1, 1024}, MultiArrayDataType::float16);
    MultiArray wide({1, 1, 2048}, MultiArrayDataType::float32);
    wide.fill(-100);
    for (int64_t j = 0; j < 1024; ++j) {
        dense.setValue(j, 0.125 * static_cast<double>(j));
        half.setValue(j, 0.125 * static_cast<double>(j));
        wide.setValue(2 * j, 0.125 * static_cast<double>(j));
    }
    // Strides {2048, 2048, 2} pick the even elements of wide; reading the odd ones would pull in
    // the -100 fill.
    const auto everyOther = MultiArray::view(wide, 0, {1, 1, 1024}, {2048, 2048, 2});
    const auto model = decoder();
    // All three layouts must give 0.125 * i + 2, the one-step result from a zero latent.
    for (const MultiArray* transformer : std::initializer_list<const MultiArray*>{&dense, &half, &everyOther}) {
        SeededRNG rng(3);
        const auto latent = PocketTtsSynthesizer::flowDecode(*transformer, 1, 0.0f, model, rng);
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(latent[i], 0.125f * static_cast<float>(i) + 2.0f) << i;
    }
}

TEST_F(PocketTtsFlowDecoderTest, RefusesMissingOrShortOutputsAndBadArguments) {
    const auto transformer = flowTransformerOut();
    // With the velocity output retyped by the bundle parameters, flowDecode reports it missing.
    EXPECT_EQ(failure(decoder({.bundleParameters = Json{{"retypeOutputs", {"velocity"}}}}), transformer, 8, 0.7f),
              "Missing flow decoder velocity output");
    // Fewer velocity values than the 32 latents are refused, and fewer than 1024 transformer
    // values are refused as well.
    EXPECT_EQ(failure(decoder({.velocityValues = 16}), transformer, 8, 0.7f),
              "flow decoder velocity output has 16 values, expected at least 32");
    const auto model = decoder();
    EXPECT_EQ(failure(model, MultiArray({1, 1, 512}, MultiArrayDataType::float32), 8, 0.7f),
              "flowlm_step transformer output has 512 values, expected at least 1024");
    // A step count of 0 is accepted, as in the noise test, while -1 is refused. Temperature 0 is
    // accepted, while a negative temperature or NaN is refused.
    EXPECT_EQ(failure(model, transformer, -1, 0.7f), "flow decoder step count -1 is negative");
    EXPECT_EQ(failure(model, transformer, 8, -0.5f), "temperature -0.5 is not zero or positive");
    EXPECT_EQ(failure(model, transformer, 8, std::numeric_limits<float>::quiet_NaN()),
              "temperature nan is not zero or positive");
}

}  // namespace
}  // namespace tessaro
