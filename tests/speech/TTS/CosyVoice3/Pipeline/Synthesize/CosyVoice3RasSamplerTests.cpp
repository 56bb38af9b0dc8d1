#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3RasSampler.h"

namespace tessaro {
namespace {

using Rng = CosyVoice3RasSampler::SeedableRng;

// Four tokens, every one a candidate (topP 1): the pick shows which draw the generator gave.
CosyVoice3RasSampler fourTokenSampler(uint64_t seed, int64_t topK = 25) {
    return CosyVoice3RasSampler(1.0f, topK, 10, 0.1f, 4, seed);
}

const std::vector<float> flatLogits = {0, 0, 0, 0};

std::vector<float> peakedOn(int32_t token, size_t count = 4) {
    std::vector<float> logits(count, -1000.0f);
    logits[static_cast<size_t>(token)] = 1000.0f;
    return logits;
}

// The flat four-token pick of a draw u: running sums 0.25, 0.5, 0.75, 1 are exact.
int32_t flatPick(float u) { return static_cast<int32_t>(u / 0.25f); }

TEST(CosyVoice3RasSamplerTest, SplitMixDrawsFromTheSeedPlusTheGoldenGamma) {
    Rng rng(1);
    rng.state = 0;
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);  // SplitMix64's published first output for state 0
    EXPECT_EQ(rng.state, 0x9E3779B97F4A7C15ull);

    Rng zero(0);
    EXPECT_EQ(zero.state, 0xDEADBEEFull);
    Rng copy(0xDEADBEEF);
    const uint64_t value = copy.next();
    EXPECT_EQ(zero.nextFloat(), static_cast<float>(value >> 40) * 5.9604645e-8f);
    // The largest 24-bit value still gives a float below 1.
    EXPECT_LT(static_cast<float>((~0ull) >> 40) * 5.9604645e-8f, 1.0f);
}

TEST(CosyVoice3RasSamplerTest, SeedZeroIsTheFixedSeed) {
    auto zero = fourTokenSampler(0);
    auto deadBeef = fourTokenSampler(0xDEADBEEF);
    auto other = fourTokenSampler(1);
    std::vector<int32_t> a, b, c;
    for (int i = 0; i < 32; ++i) {
        a.push_back(zero.sample(flatLogits, {}));
        b.push_back(deadBeef.sample(flatLogits, {}));
        c.push_back(other.sample(flatLogits, {}));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    Rng rng(0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a[static_cast<size_t>(i)], flatPick(rng.nextFloat())) << i;
}

TEST(CosyVoice3RasSamplerTest, ReplayedTokensDoNotAdvanceTheGenerator) {
    auto sampler = fourTokenSampler(42);
    sampler.seedTokens({5, 7});
    EXPECT_EQ(sampler.sample(peakedOn(0), {}), 5);
    EXPECT_EQ(sampler.sample(peakedOn(0), {}), 7);
    Rng rng(42);
    EXPECT_EQ(sampler.sample(flatLogits, {}), flatPick(rng.nextFloat()));
    EXPECT_EQ(sampler.sample(flatLogits, {}), flatPick(rng.nextFloat()));
}

TEST(CosyVoice3RasSamplerTest, ADominantTokenIsTheOnlyCandidateButStillDraws) {
    CosyVoice3RasSampler sampler(0.8f, 25, 10, 0.1f, 4, 7);
    // 0.9 of the mass on token 2: it alone reaches topP.
    const std::vector<float> logits = {0, 0, 3.9120231f, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sampler.sample(logits, {}), 2);
    // Flat logits take all four tokens (0.75 is still below topP); the pick shows the ninth draw.
    Rng rng(7);
    for (int i = 0; i < 8; ++i) rng.nextFloat();
    EXPECT_EQ(sampler.sample(flatLogits, {}), flatPick(rng.nextFloat()));
}

TEST(CosyVoice3RasSamplerTest, EqualProbabilitiesPutTheSmallerIdFirstWhereTopKCuts) {
    for (uint64_t seed : {1ull, 2ull, 3ull, 99ull}) {
        auto sampler = fourTokenSampler(seed, 1);
        EXPECT_EQ(sampler.sample(std::vector<float>{0, 5, 5, 0}, {}), 1);
        EXPECT_EQ(sampler.sample(std::vector<float>{5, 0, 0, 5}, {}), 0);
        EXPECT_EQ(sampler.sample(std::vector<float>{0, 0, 5, 5}, {}), 2);
    }
}

TEST(CosyVoice3RasSamplerTest, APickInTheWindowIsRedrawnWithoutIt) {
    // topK 1 makes token 2 the nucleus pick; the redraw is over tokens 0, 1 and 3 at 1/3 each.
    const std::vector<float> logits = {0, 0, 1, 0};
    const std::vector<int32_t> outsideWindow = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<int32_t> inWindow = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    const std::vector<int32_t> shortHistory = {2, 1, 0};
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        auto sampler = fourTokenSampler(seed, 1);
        EXPECT_EQ(sampler.sample(logits, {}), 2);
        EXPECT_EQ(sampler.sample(logits, outsideWindow), 2);
        Rng rng(seed);
        rng.nextFloat();
        rng.nextFloat();
        rng.nextFloat();  // the third call's nucleus draw
        const float u = rng.nextFloat();
        const int32_t redrawn = sampler.sample(logits, inWindow);
        const float third = 1.0f / 3.0f;
        auto redraw = [&](float v) { return v < third ? 0 : (v < third + third ? 1 : 3); };
        EXPECT_EQ(redrawn, redraw(u)) << seed;
        // Two draws per redraw: the next one draws the fifth and sixth floats.
        rng.nextFloat();
        EXPECT_EQ(sampler.sample(logits, shortHistory), redraw(rng.nextFloat())) << seed;
    }
}

TEST(CosyVoice3RasSamplerTest, APickHoldingAllTheMassIsKeptWhenRedrawn) {
    const auto vocab = CosyVoice3Constants::speechVocab;
    CosyVoice3RasSampler sampler(CosyVoice3Constants::topP, CosyVoice3Constants::topK, CosyVoice3Constants::rasWindow,
                                 CosyVoice3Constants::rasTauR, vocab, 5);
    const auto logits = peakedOn(1234, static_cast<size_t>(vocab));
    // Nothing else has any probability: a redraw has nothing to draw from.
    EXPECT_EQ(sampler.sample(logits, std::vector<int32_t>{1234}), 1234);
    EXPECT_EQ(sampler.sample(logits, std::vector<int32_t>{1234, 1234, 1234}), 1234);
}

}  // namespace
}  // namespace tessaro
