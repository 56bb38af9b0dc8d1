/*
 * Checks the prompt mel extractor: frame counts for a 480-sample hop with 720 samples reflected at
 * each end, the log floor on silence, one frame against a double-precision recomputation of
 * window, DFT and Slaney filters, and the trim of mel rows to two frames per speech token.
 * testSignal gives every compute test the same seeded samples, so results repeat from run to run.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptMel.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

// A deterministic test signal: two tones and a small pseudo-random part.
std::vector<float> testSignal(size_t count) {
    std::vector<float> samples(count);
    // The congruential step wraps modulo 2^32 in uint32_t; state >> 8 keeps the top 24 bits, so
    // dividing by 2^24 gives [0, 1) and the noise term stays within ±0.025.
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // Sample times assume 24 kHz, the rate at which the 1920-point DFT bins below sit 12.5 Hz
        // apart.
        const double t = static_cast<double>(i) / 24000.0;
        samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t) +
                                        0.2 * std::sin(2 * std::numbers::pi * 3150 * t) +
                                        0.05 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
    }
    return samples;
}

TEST(CosyVoice3PromptMel, FrameCounts) {
    CosyVoice3PromptMel extractor;
    const struct {
        size_t samples;
        int64_t frames;
    } cases[] = {{24000, 50}, {1000, 2}, {721, 1}, {0, 0}};
    // Frames come to floor(samples / 480): 24000 gives 50, 1000 gives 2 and 721 gives 1, each
    // frame holding 80 mel values.
    for (const auto& c : cases) {
        const auto result = extractor.compute(testSignal(c.samples));
        EXPECT_EQ(result.frames, c.frames) << c.samples;
        EXPECT_EQ(result.mel.size(), static_cast<size_t>(c.frames * 80)) << c.samples;
    }
    // Reflecting 720 samples needs at least 721, so 1 and 720 are refused as a bad shape while 0
    // still yields an empty result.
    for (const size_t tooShort : {size_t{1}, size_t{720}}) {
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { extractor.compute(testSignal(tooShort)); });
        EXPECT_EQ(error.kind(), CosyVoice3Error::Case::invalidShape) << tooShort;
    }
}

TEST(CosyVoice3PromptMel, SilenceIsTheFloorEverywhere) {
    CosyVoice3PromptMel extractor;
    // 4800 samples are 10 frames; all-zero input leaves only the clamp, so every value equals
    // log(1e-5) exactly.
    const auto result = extractor.compute(std::vector<float>(4800, 0.0f));
    ASSERT_EQ(result.frames, 10);
    for (const float value : result.mel) ASSERT_EQ(value, std::log(1e-5f));
}

// Frame 1 of 1000 samples against the formulas evaluated directly in double precision: reflect
// padding, periodic Hann window, a direct 1920-point DFT and the Slaney filter bank.
TEST(CosyVoice3PromptMel, OneFrameMatchesADirectComputation) {
    const auto audio = testSignal(1000);
    CosyVoice3PromptMel extractor;
    const auto result = extractor.compute(audio);
    ASSERT_EQ(result.frames, 2);

    const int n = 1920;
    const int frame = 1;
    std::vector<double> windowed(n);
    for (int i = 0; i < n; ++i) {
        // Frame 1 starts at 480 - 720 = -240; negative indices reflect about sample 0 and those
        // past 999 about sample 999, neither repeating the edge sample.
        int index = frame * 480 + i - 720;
        if (index < 0) index = -index;
        if (index >= 1000) index = 2 * 999 - index;
        windowed[static_cast<size_t>(i)] = audio[static_cast<size_t>(index)] * 0.5 * (1 - std::cos(2 * std::numbers::pi * i / n));
    }
    std::vector<double> magnitude(961);
    for (int k = 0; k <= 960; ++k) {
        double re = 0;
        double im = 0;
        for (int i = 0; i < n; ++i) {
            // Reducing k * i modulo n before scaling keeps the angle below 2π, so cosine and sine
            // stay accurate at high bins.
            const double angle = 2 * std::numbers::pi * static_cast<double>((static_cast<int64_t>(k) * i) % n) / n;
            re += windowed[static_cast<size_t>(i)] * std::cos(angle);
            im -= windowed[static_cast<size_t>(i)] * std::sin(angle);
        }
        // The 1e-9 keeps the root above zero even for a silent frame.
        magnitude[static_cast<size_t>(k)] = std::sqrt(re * re + im * im + 1e-9);
    }
    // Slaney scale: linear at 3/200 mel per Hz below 1000 Hz, logarithmic above, with 27 mels per
    // factor of 6.4.
    const auto hzToMel = [](double hz) { return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); };
    const auto melToHz = [](double mel) { return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27); };
    std::vector<double> points(82);
    // 82 points evenly spaced in mel from 0 to 12000 Hz give 80 overlapping triangles, each
    // spanning three consecutive points.
    for (int i = 0; i < 82; ++i) points[static_cast<size_t>(i)] = melToHz(hzToMel(12000) * i / 81);
    for (int band = 0; band < 80; ++band) {
        const double lower = points[static_cast<size_t>(band)];
        const double centre = points[static_cast<size_t>(band + 1)];
        const double upper = points[static_cast<size_t>(band + 2)];
        double sum = 0;
        for (int k = 0; k <= 960; ++k) {
            // Bin k lies at 24000 / 1920 = 12.5 Hz times k.
            const double f = 12.5 * k;
            double weight = 0;
            if (f >= lower && f < centre) weight = (f - lower) / (centre - lower);
            if (f >= centre && f <= upper) weight = (upper - f) / (upper - centre);
            // 2 / (upper - lower) scales each triangle to equal area, so wide high bands do not
            // outweigh narrow low ones.
            sum += 2 / (upper - lower) * weight * magnitude[static_cast<size_t>(k)];
        }
        const double expected = std::log(std::max(sum, 1e-5));
        // The 2e-3 tolerance is in natural-log units.
        EXPECT_NEAR(result.mel[static_cast<size_t>(frame * 80 + band)], expected, 2e-3) << "band " << band;
    }
}

TEST(CosyVoice3PromptMel, TrimsToTwoFramesPerToken) {
    std::vector<float> mel(101 * 80);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    // 101 frames against 50 tokens keep the first 100 frames, which are the first 8000 floats
    // because each frame's 80 values are contiguous.
    const auto [trimmed, frames] = CosyVoice3PromptMel::trimToTokenRatio(mel, 101, 50);
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(trimmed, std::vector<float>(mel.begin(), mel.begin() + 8000));
    const auto [same, sameFrames] = CosyVoice3PromptMel::trimToTokenRatio(trimmed, 100, 50);
    EXPECT_EQ(sameFrames, 100);
    EXPECT_EQ(same, trimmed);

    // Too few frames are not padded up: 99 frames for 50 tokens is an error naming both counts.
    const auto error = testing::errorThrownBy<CosyVoice3Error>(
        [&] { CosyVoice3PromptMel::trimToTokenRatio(std::vector<float>(99 * 80), 99, 50); });
    EXPECT_EQ(error.description(), "CosyVoice3 shape mismatch: prompt mel has 99 frames but tokenCount=50 requires 100");
}

}  // namespace
}  // namespace tessaro
