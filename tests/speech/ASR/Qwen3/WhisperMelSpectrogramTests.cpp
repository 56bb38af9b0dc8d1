/*
 * Checks the 128-band log-mel front end: how many frames a sample count yields, the value of
 * silence, which filterbank rows are empty, and one frame of a tone against a separate
 * double-precision computation. Frames advance by 160 samples with no padding, and each has 201
 * frequency bins from a 400-point transform.
 */
#include "speech/ASR/Qwen3/WhisperMelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace tessaro {
namespace {

TEST(WhisperMelSpectrogram, FrameCountsFollowTheHopWithoutPadding) {
    WhisperMelSpectrogram mel;
    // A frame needs 160 samples and counts round down, so 16159 samples still give 100 frames,
    // while 159 give an empty result rather than 128 empty rows.
    const std::pair<size_t, size_t> cases[] = {{159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {16160, 101}};
    for (const auto& [samples, frames] : cases) {
        const auto rows = mel.compute(std::vector<float>(samples, 0.25f));
        if (frames == 0) {
            EXPECT_TRUE(rows.empty()) << samples;
            continue;
        }
        ASSERT_EQ(rows.size(), 128u) << samples;
        for (const auto& row : rows) EXPECT_EQ(row.size(), frames) << samples;
    }
}

TEST(WhisperMelSpectrogram, SilenceIsMinusOneAndAHalfEverywhere) {
    WhisperMelSpectrogram mel;
    // Silence has no energy, so every band takes the floor log10(1e-10) = -10, which is also the
    // maximum; (-10 + 4) / 4 = -1.5.
    for (const auto& row : mel.compute(std::vector<float>(4000, 0.0f))) {
        for (const float value : row) EXPECT_EQ(value, -1.5f);
    }
}

TEST(WhisperMelSpectrogram, FilterbankRowsBetweenTwoBinsAreZero) {
    WhisperMelSpectrogram mel;
    const auto& filterbank = mel.melFilterbankFlat();
    ASSERT_EQ(filterbank.size(), 128u * 201u);
    // Bins lie 40 Hz apart, so these narrow low triangles contain no bin and their rows are all
    // zero, while row 1 does catch one.
    for (const int bin : {0, 3, 6, 13}) {
        const auto row = filterbank.begin() + bin * 201;
        EXPECT_TRUE(std::all_of(row, row + 201, [](float w) { return w == 0.0f; })) << bin;
    }
    const auto row1 = filterbank.begin() + 201;
    EXPECT_TRUE(std::any_of(row1, row1 + 201, [](float w) { return w > 0.0f; }));
}

// A tone's first frame against the definition computed here in double precision: periodic Hann
// window, a direct DFT, HTK mel triangles with Slaney area weights, log10 of at least 1e-10, the
// floor 8 below the maximum and (x + 4) / 4.
TEST(WhisperMelSpectrogram, OneToneFrameMatchesADoublePrecisionComputation) {
    const double pi = 3.14159265358979323846;
    std::vector<float> audio(160);
    // 160 samples make exactly one frame; the 400-point window reaches past them, so the reference
    // sums only the samples present and counts the rest as zero.
    for (size_t n = 0; n < audio.size(); ++n) audio[n] = static_cast<float>(0.5 * std::sin(2 * pi * 440.0 * n / 16000.0));
    WhisperMelSpectrogram mel;
    const auto rows = mel.compute(audio);
    ASSERT_EQ(rows.size(), 128u);

    std::vector<double> power(201);
    for (int k = 0; k < 201; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 160; ++n) {
            const double window = 0.5 * (1 - std::cos(2 * pi * n / 400.0));
            sum += audio[static_cast<size_t>(n)] * window * std::polar(1.0, -2 * pi * k * n / 400.0);
        }
        power[static_cast<size_t>(k)] = std::norm(sum);
    }
    const auto toMel = [](double f) { return 2595.0 * std::log10(1 + f / 700.0); };
    const auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1); };
    std::vector<double> logMel(128);
    double maximum = -1e30;
    for (int i = 0; i < 128; ++i) {
        // 129 equal steps on the mel scale up to 8000 Hz give each band its low, center and high
        // edges.
        const double low = toHz(toMel(8000.0) * i / 129), center = toHz(toMel(8000.0) * (i + 1) / 129),
                     high = toHz(toMel(8000.0) * (i + 2) / 129);
        double energy = 0;
        for (int k = 0; k < 201; ++k) {
            const double f = 40.0 * k;
            const double weight = std::max(0.0, std::min((f - low) / (center - low), (high - f) / (high - center)));
            // Scaling by 2 / (high - low) gives every triangle the same area.
            energy += weight * 2.0 / (high - low) * power[static_cast<size_t>(k)];
        }
        logMel[static_cast<size_t>(i)] = std::log10(std::max(energy, 1e-10));
        maximum = std::max(maximum, logMel[static_cast<size_t>(i)]);
    }
    float largest = -100.0f, smallest = 100.0f;
    for (int i = 0; i < 128; ++i) {
        // Bands more than 8 below the maximum are raised to that floor before the final scaling.
        const double expected = (std::max(logMel[static_cast<size_t>(i)], maximum - 8.0) + 4.0) / 4.0;
        // Single-precision tables and sums against double: well within 1e-3 in log10 units.
        EXPECT_NEAR(rows[static_cast<size_t>(i)][0], expected, 1e-3) << i;
        largest = std::max(largest, rows[static_cast<size_t>(i)][0]);
        smallest = std::min(smallest, rows[static_cast<size_t>(i)][0]);
    }
    // The floor limits the spread of a frame to 8 / 4 = 2.
    EXPECT_LE(largest - smallest, 2.0f);
    EXPECT_NEAR(largest, (maximum + 4.0) / 4.0, 1e-3);
}

}  // namespace
}  // namespace tessaro
