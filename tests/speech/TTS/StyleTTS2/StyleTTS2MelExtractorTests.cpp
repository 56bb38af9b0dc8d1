/*
 * Tests a StyleTTS2 mel extractor built from the shared constants. The checks cover frame counts,
 * the periodic Hann window inside the FFT frame, the 80-band triangle bank over 16 kHz, reflection
 * padding, the log floor on silence, and agreement with an independent double-precision frame.
 * Output is band-major: band b of frame f sits at b * frames + f.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

namespace tessaro {
namespace {

using StyleConstants = StyleTTS2Constants;

// The sizes asserted below (2048-point FFT, 1200-sample window, hop 300, 80 bands) are what these
// constants must produce.
StyleTTS2MelExtractor engineMelExtractor() {
    return StyleTTS2MelExtractor(StyleConstants::melNFFT, StyleConstants::melWinLength, StyleConstants::melHopLength,
                                 StyleConstants::melNMels, StyleConstants::melFilterSampleRate, StyleConstants::melLogMean,
                                 StyleConstants::melLogStd, StyleConstants::melLogEpsilon);
}

// A tone sweeping up from 200 Hz plus a quieter steady 3100 Hz tone, with time taken as i / 24000,
// so bands and frames see varied, repeatable content.
std::vector<float> styleChirp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (200 + 1500 * t) * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 3100 * t));
    }
    return samples;
}

// Frames are samples / hop + 1 with integer division: 24000 / 300 + 1 = 81, 299 gives 0 + 1 = 1,
// 500 gives 1 + 1 = 2, and empty input still yields one finite frame.
TEST(StyleTTS2MelExtractorTest, FrameCountIsSamplesOverHopPlusOne) {
    const StyleTTS2MelExtractor extractor = engineMelExtractor();
    const struct {
        size_t samples;
        int frames;
    } cases[] = {{24000, 81}, {299, 1}, {300, 2}, {500, 2}, {0, 1}, {1, 1}};
    for (const auto& c : cases) {
        const auto result = extractor.compute(styleChirp(c.samples));
        EXPECT_EQ(result.frames, c.frames) << c.samples;
        EXPECT_EQ(result.mel.size(), static_cast<size_t>(80 * c.frames)) << c.samples;
        for (float v : result.mel) ASSERT_TRUE(std::isfinite(v)) << c.samples;
    }
}

// The 1200-point window has (2048 - 1200) / 2 = 424 zeros on each side, and peaks at i = 600 where
// cos(pi) makes the value 1.
TEST(StyleTTS2MelExtractorTest, WindowIsAPeriodicHannCentredInTheFrame) {
    const StyleTTS2MelExtractor extractor = engineMelExtractor();
    const auto& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    for (size_t i = 0; i < 424; ++i) {
        EXPECT_EQ(window[i], 0.0f) << i;
        EXPECT_EQ(window[2047 - i], 0.0f) << 2047 - i;
    }
    for (size_t i = 0; i < 1200; ++i) {
        const double expected = 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / 1200));
        EXPECT_NEAR(window[424 + i], expected, 1e-6) << i;
    }
    EXPECT_EQ(window[424], 0.0f);  // periodic: the first value is 0, the 1201st would be too
    EXPECT_NEAR(window[424 + 600], 1.0f, 1e-7);
}

// There are 2048 / 2 + 1 = 1025 bins, and the flat bank holds 80 rows of 1025 weights, one row per
// band.
TEST(StyleTTS2MelExtractorTest, FilterBankIsLaidOutForSixteenKilohertz) {
    const StyleTTS2MelExtractor extractor = engineMelExtractor();
    const auto& bank = extractor.melFilterbankFlat();
    ASSERT_EQ(extractor.nFreqBins(), 1025);
    ASSERT_EQ(bank.size(), 80u * 1025u);
    const auto weight = [&](size_t band, size_t bin) { return bank[band * 1025 + bin]; };
    // Bins are 7.8125 Hz apart. Band 0 rises to about 22 Hz and ends at about 45 Hz: bins 1 to 5
    // (bin 3, 23.4 Hz, nearest the peak), nothing from bin 6 (46.9 Hz) on.
    EXPECT_EQ(weight(0, 0), 0.0f);
    for (size_t j = 1; j <= 5; ++j) EXPECT_GT(weight(0, j), 0.0f) << j;
    for (size_t j = 6; j < 1025; ++j) ASSERT_EQ(weight(0, j), 0.0f) << j;
    EXPECT_GT(weight(0, 3), 0.9f);
    // The last band ends at 8000 Hz, the last bin, where its weight falls to 0.
    EXPECT_NEAR(weight(79, 1024), 0.0f, 1e-3);
    EXPECT_GT(weight(79, 1023), 0.0f);
    // Triangles peak at 1 with no area normalisation, and every bin is covered by some band.
    for (size_t b = 0; b < 80; ++b) {
        float peak = 0;
        for (size_t j = 0; j < 1025; ++j) peak = std::max(peak, weight(b, j));
        EXPECT_GT(peak, 0.5f) << b;
        EXPECT_LE(peak, 1.0f) << b;
    }
}

// Mirroring skips the edge sample, so {1,2,3} padded by 2 gives 3,2 | 1,2,3 | 2,1. With a pad of 4
// only two mirrored values exist per side, so the outermost one repeats. Empty input pads with
// zeros, and a single sample is repeated.
TEST(StyleTTS2MelExtractorTest, ShortAudioRepeatsItsEdgesWhereReflectionRunsOut) {
    const std::vector<float> x{1, 2, 3};
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 2), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 4), (std::vector<float>{3, 3, 3, 2, 1, 2, 3, 2, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 0), x);
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{5}, 2), (std::vector<float>{5, 5, 5, 5, 5}));
}

TEST(StyleTTS2MelExtractorTest, SilenceGivesTheFloorEverywhere) {
    const StyleTTS2MelExtractor extractor = engineMelExtractor();
    // With zero power only epsilon reaches the log: (ln(1e-5) + 4) / 4 = (-11.513 + 4) / 4 ≈
    // -1.878.
    const float floor = static_cast<float>((std::log(1e-5) + 4.0) / 4.0);
    for (const size_t count : {size_t{0}, size_t{1000}}) {
        const auto result = extractor.compute(std::vector<float>(count, 0.0f));
        for (float v : result.mel) ASSERT_NEAR(v, floor, 1e-6);
    }
    EXPECT_NEAR(floor, -1.878, 1e-3);
}

// One frame computed from the definitions in double: reflection, window, a direct DFT, the HTK
// triangles and the log, with nothing shared with the extractor.
std::vector<double> directMelFrame(const std::vector<float>& audio, size_t frame) {
    const int n = static_cast<int>(audio.size());
    const auto sampleAt = [&](long long k) {  // index into the signal padded by 1024 on each side
        long long i = k - 1024;
        // Mirrors about the first sample: padded index 1023 reads audio[1].
        if (i < 0) i = -i;
        // Mirrors about the last sample: i = n reads audio[n - 2].
        if (i >= n) i = 2LL * (n - 1) - i;
        return static_cast<double>(audio[static_cast<size_t>(i)]);
    };
    std::vector<double> windowed(2048, 0.0);
    for (int i = 0; i < 1200; ++i) {
        const double hann = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 1200.0));
        windowed[424 + i] = hann * sampleAt(static_cast<long long>(frame) * 300 + 424 + i);
    }
    std::vector<double> power(1025);
    for (int j = 0; j < 1025; ++j) {
        double re = 0, im = 0;
        for (int k = 0; k < 2048; ++k) {
            // Reducing j * k modulo 2048 keeps the angle within one turn, which preserves
            // precision in cos and sin.
            const double angle = -2 * std::numbers::pi * static_cast<double>((static_cast<long long>(j) * k) % 2048) / 2048;
            re += windowed[k] * std::cos(angle);
            im += windowed[k] * std::sin(angle);
        }
        power[j] = re * re + im * im;
    }
    const auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
    const auto hz = [](double m) { return 700 * (std::pow(10.0, m / 2595) - 1); };
    std::vector<double> values(80);
    for (int b = 0; b < 80; ++b) {
        // Band b uses points b, b + 1 and b + 2 of 82 points spaced evenly in mel from 0 to
        // mel(8000), so neighbouring triangles overlap by half.
        const double lower = hz(mel(8000) * b / 81), centre = hz(mel(8000) * (b + 1) / 81),
                     upper = hz(mel(8000) * (b + 2) / 81);
        double sum = 0;
        for (int j = 0; j < 1025; ++j) {
            // Bins are 16000 / 2048 = 7.8125 Hz apart, and the strict comparisons give a bin
            // exactly on a band edge no weight.
            const double f = j * 16000.0 / 2048;
            if (f > lower && f < upper) sum += power[j] * (f <= centre ? (f - lower) / (centre - lower)
                                                                        : (upper - f) / (upper - centre));
        }
        values[b] = (std::log(1e-5 + sum) + 4) / 4;
    }
    return values;
}

// 6000 / 300 + 1 = 21 frames. Frames 0 and 20 read reflected padding, and 2e-4 leaves room for
// float rounding.
TEST(StyleTTS2MelExtractorTest, FrameMatchesADirectDoublePrecisionComputation) {
    const StyleTTS2MelExtractor extractor = engineMelExtractor();
    const std::vector<float> audio = styleChirp(6000);
    const auto result = extractor.compute(audio);
    ASSERT_EQ(result.frames, 21);
    for (const size_t frame : {size_t{0}, size_t{9}, size_t{20}}) {  // both reflected edges and the middle
        const auto expected = directMelFrame(audio, frame);
        for (size_t b = 0; b < 80; ++b) {
            EXPECT_NEAR(result.mel[b * 21 + frame], expected[b], 2e-4) << "frame " << frame << " band " << b;
        }
    }
}

// Each call breaks one size: a zero FFT length and window, a 1200-sample window in a 1024-point
// FFT, and a zero hop.
TEST(StyleTTS2MelExtractorTest, RefusesSizesOutsideItsContract) {
    EXPECT_THROW(StyleTTS2MelExtractor(0, 0, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(1024, 1200, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace tessaro
