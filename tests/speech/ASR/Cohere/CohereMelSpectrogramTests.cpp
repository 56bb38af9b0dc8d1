/*
 * Tests CohereMelSpectrogram, the log-mel front end, against a slow reference written here from
 * the definitions. The reference uses a Hann window centred in the FFT frame, a Slaney filterbank,
 * pre-emphasis, centre padding, a plain DFT and per-band normalisation over the valid frames.
 * Besides matching that reference, the tests pin the FFT size, the window values, selected filter
 * weights, the settings that are refused, the frame counts, and how rows are fitted to a fixed
 * number of frames.
 */
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "speech/ASR/Cohere/CohereAsrError.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/cohere/CohereModels.h"

namespace tessaro {
namespace {

using testing::cohere::cohereTestMelConfig;

// The symmetric Hann window of winLength points, centred among nFFT zeros, in double precision.
std::vector<double> cohereIndependentWindow(const CohereMelSpectrogram::Config& config, int64_t nFFT) {
    // For the test config, nFFT 512 and winLength 400 give offset 56, so points 56 to 455 hold the
    // window. Dividing by winLength - 1 makes both ends zero and the shape symmetric.
    std::vector<double> window(static_cast<size_t>(nFFT), 0.0);
    const int64_t offset = (nFFT - config.winLength) / 2;
    for (int64_t n = 0; n < config.winLength; ++n) {
        window[static_cast<size_t>(offset + n)] =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(config.winLength - 1)));
    }
    return window;
}

// The Slaney filterbank in double precision: mel linear below 1000 Hz (200/3 Hz per mel),
// logarithmic above (ln 6.4 / 27 per mel), triangles between evenly spaced mel points, each
// scaled by 2 / (upper - lower).
std::vector<std::vector<double>> cohereIndependentFilterbank(const CohereMelSpectrogram::Config& config, int64_t nFFT) {
    // Below 1000 Hz a mel is 200/3 Hz, so 1000 Hz is mel 15, where both branches meet.
    const double logStep = std::log(6.4) / 27.0;
    const auto toMel = [&](double hz) { return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / logStep; };
    const auto toHz = [&](double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * logStep); };
    const double low = toMel(config.fMin);
    const double high = toMel(config.fMax);
    std::vector<std::vector<double>> bank(static_cast<size_t>(config.nMels), std::vector<double>(static_cast<size_t>(nFFT / 2 + 1)));
    for (int64_t m = 0; m < config.nMels; ++m) {
        // nMels + 2 mel points are spread evenly from fMin to fMax. Band m rises from point m to
        // point m + 1 and falls to point m + 2.
        const auto edge = [&](int64_t j) { return toHz(low + static_cast<double>(j) * (high - low) / static_cast<double>(config.nMels + 1)); };
        const double lower = edge(m);
        const double centre = edge(m + 1);
        const double upper = edge(m + 2);
        for (int64_t k = 0; k <= nFFT / 2; ++k) {
            // Bin k lies at k * sampleRate / nFFT Hz, and bins outside the band's edges keep
            // weight zero.
            const double f = static_cast<double>(config.sampleRate * k) / static_cast<double>(nFFT);
            if (f < lower || f > upper) continue;
            const double rising = f <= centre ? (f - lower) / (centre - lower) : (upper - f) / (upper - centre);
            // The triangle peaks at 1 at the centre. Scaling by 2 / (upper - lower) gives the
            // continuous triangle an area of 1 in hertz.
            bank[static_cast<size_t>(m)][static_cast<size_t>(k)] = rising * 2.0 / (upper - lower);
        }
    }
    return bank;
}

// Log-mel rows computed directly from the definition in double precision, with a window and a
// filterbank of its own: pre-emphasis, nFFT / 2 zeros on each side, a plain DFT sum, then the band
// normalisation over the valid frames.
std::vector<std::vector<double>> cohereReferenceMel(const CohereMelSpectrogram& front, const std::vector<float>& audio) {
    const auto& config = front.config();
    const auto n = static_cast<int64_t>(front.nFFT());
    const auto window = cohereIndependentWindow(config, n);
    const auto filterbank = cohereIndependentFilterbank(config, n);
    // The buffer has audio.size() + nFFT slots with the audio starting at nFFT / 2, so nFFT / 2
    // zeros pad each side.
    std::vector<double> padded(audio.size() + static_cast<size_t>(n), 0.0);
    for (size_t i = 0; i < audio.size(); ++i) {
        // Each sample loses preemph times its predecessor. The first sample keeps its value, and
        // so do all samples when preemph is zero or there is only one sample.
        const double previous = i > 0 && config.preemph != 0.0f && audio.size() >= 2 ? audio[i - 1] : 0.0;
        padded[static_cast<size_t>(n / 2) + i] = audio[i] - static_cast<double>(config.preemph) * previous;
    }
    // There is one frame per hop plus one, and only whole hops are valid: 16000 samples at hop 160
    // give 101 frames, 100 of them valid.
    const auto frames = static_cast<int64_t>(audio.size()) / config.hopLength + 1;
    const auto valid = static_cast<int64_t>(audio.size()) / config.hopLength;
    std::vector<std::vector<double>> mel(static_cast<size_t>(config.nMels), std::vector<double>(static_cast<size_t>(frames)));
    for (int64_t t = 0; t < frames; ++t) {
        std::vector<double> spectrum(static_cast<size_t>(n / 2 + 1));
        for (int64_t k = 0; k <= n / 2; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (int64_t j = 0; j < n; ++j) {
                // Frame t starts at t * hopLength in the padded buffer, so it is centred on sample
                // t * hopLength of the audio.
                const double x = padded[static_cast<size_t>(t * config.hopLength + j)] * window[static_cast<size_t>(j)];
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * j) / static_cast<double>(n);
                re += x * std::cos(angle);
                im += x * std::sin(angle);
            }
            spectrum[static_cast<size_t>(k)] = std::pow(std::sqrt(re * re + im * im), config.magPower);
        }
        for (size_t m = 0; m < mel.size(); ++m) {
            double sum = 0.0;
            for (size_t k = 0; k < spectrum.size(); ++k) sum += filterbank[m][k] * spectrum[k];
            // logZeroGuard keeps a band with no energy from taking the log of zero.
            mel[m][static_cast<size_t>(t)] = std::log(config.logZeroGuard + sum);
        }
    }
    for (auto& row : mel) {
        // A sample deviation needs two frames, so with one valid frame the raw log values stay.
        if (valid > 1) {
            double mean = 0.0;
            for (int64_t t = 0; t < valid; ++t) mean += row[static_cast<size_t>(t)] / static_cast<double>(valid);
            double squares = 0.0;
            for (int64_t t = 0; t < valid; ++t) squares += std::pow(row[static_cast<size_t>(t)] - mean, 2.0);
            // Dividing by valid - 1 gives the sample variance, and cmvnEpsilon below keeps a flat
            // band from dividing by zero.
            const double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            for (int64_t t = 0; t < valid; ++t) {
                row[static_cast<size_t>(t)] = (row[static_cast<size_t>(t)] - mean) / (deviation + config.cmvnEpsilon);
            }
        }
        // Frames from valid on, here the one extra frame, are set to zero.
        for (int64_t t = valid; t < frames; ++t) row[static_cast<size_t>(t)] = 0.0;
    }
    return mel;
}

CohereMelSpectrogram::Config cohereConfigWith(int64_t winLength, int64_t hopLength, int64_t nMels) {
    auto config = cohereTestMelConfig();
    config.winLength = winLength;
    config.hopLength = hopLength;
    config.nMels = nMels;
    return config;
}

TEST(CohereMelSpectrogram, FftSizeIsThePowerOfTwoThatHoldsTheWindow) {
    // The FFT size is the smallest power of two not below the window: 400 gives 512, 512 stays,
    // 513 needs 1024, and 2 stays 2.
    const std::pair<int64_t, int64_t> cases[] = {{400, 512}, {512, 512}, {513, 1024}, {2, 2}};
    for (const auto& [window, expected] : cases) {
        EXPECT_EQ(CohereMelSpectrogram(cohereConfigWith(window, 160, 128)).nFFT(), expected) << window;
    }
}

TEST(CohereMelSpectrogram, TheSymmetricWindowIsCentredInTheFrame) {
    const CohereMelSpectrogram front(cohereTestMelConfig());
    const auto& window = front.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    for (size_t i = 0; i < window.size(); ++i) {
        // A 400-point window in 512 leaves 56 zeros before it and 56 after, so it occupies indices
        // 56 to 455.
        const double expected =
            i < 56 || i > 455 ? 0.0 : 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i - 56) / 399.0));
        EXPECT_NEAR(window[i], expected, 1e-6) << i;
    }
    // Only the window's two end points are zero, so their neighbours 57 and 454 must be positive.
    EXPECT_GT(window[57], 0.0f);
    EXPECT_GT(window[454], 0.0f);
    EXPECT_FLOAT_EQ(window[255], window[256]);  // the two middle points of an even-length window
}

// Weights pinned against the filterbank's definition evaluated in float64 outside this code (the
// same formulas as cohereIndependentFilterbank): a wrong mel scale or area factor moves them.
TEST(CohereMelSpectrogram, FilterWeightsMatchTheSlaneyDefinition) {
    const CohereMelSpectrogram front(cohereTestMelConfig());
    const auto& bank = front.filterbank();
    ASSERT_EQ(bank.size(), 128u);
    const struct {
        size_t band;
        size_t bin;
        double weight;
    } pinned[] = {
        {0, 0, 0.0},          {0, 1, 0.028377543},     {0, 2, 0.0},
        {1, 2, 0.0139885347}, {20, 15, 0.00200236743}, {20, 16, 0.0263751755},
        {64, 55, 0.0188182832}, {127, 250, 0.00522318843}, {127, 255, 0.000870531405}, {127, 256, 0.0},
    };
    for (const auto& p : pinned) {
        // The tolerance is 2e-4 relative plus 1e-6, so the pinned zeros must be near zero too.
        EXPECT_NEAR(bank[p.band][p.bin], p.weight, 2e-4 * p.weight + 1e-6) << "band " << p.band << " bin " << p.bin;
    }
    // Every weight, not just the pinned ones, is then compared with the independent filterbank.
    const auto independent = cohereIndependentFilterbank(front.config(), front.nFFT());
    for (size_t m = 0; m < bank.size(); ++m) {
        for (size_t k = 0; k < bank[m].size(); ++k) ASSERT_NEAR(bank[m][k], independent[m][k], 1e-5) << m << " " << k;
    }
}

TEST(CohereMelSpectrogram, SettingsThatLeaveNoSpectrumOrDivideByZeroAreRefused) {
    // A window below two points is refused, and so is a hop below one. nMels may be zero but not
    // negative.
    const std::tuple<int64_t, int64_t, int64_t, const char*> cases[] = {
        {1, 160, 128, "Invalid input: mel winLength 1 (allowed: 2 or more)"},
        {0, 160, 128, "Invalid input: mel winLength 0 (allowed: 2 or more)"},
        {400, 0, 128, "Invalid input: mel hopLength 0 (allowed: 1 or more)"},
        {400, -160, 128, "Invalid input: mel hopLength -160 (allowed: 1 or more)"},
        {400, 160, -1, "Invalid input: mel nMels -1 (allowed: 0 or more)"},
    };
    for (const auto& [window, hop, bands, description] : cases) {
        const auto error = testing::errorThrownBy<CohereAsrError>(
            [&] { CohereMelSpectrogram front(cohereConfigWith(window, hop, bands)); });
        EXPECT_EQ(error.kind(), CohereAsrError::Case::invalidInput);
        EXPECT_STREQ(error.what(), description);
    }
}

TEST(CohereMelSpectrogram, FrameCountsValidFramesAndFitting) {
    struct Case {
        size_t samples;
        size_t frames;
        int64_t valid;
        size_t fittedFrames;
        int64_t featureLength;
    };
    // 0 and 159 samples hold no whole hop, so they give one frame and no valid ones. 160 samples
    // give two frames, one valid. 560000 samples give 3501 frames, 3500 valid, so fitting to 3500
    // drops the trailing zero frame. featureLength equals the valid count in every case here.
    const Case cases[] = {
        {0, 1, 0, 3500, 0},
        {159, 1, 0, 3500, 0},
        {160, 2, 1, 3500, 1},
        {16000, 101, 100, 3500, 100},
        {560000, 3501, 3500, 3500, 3500},
    };
    const CohereMelSpectrogram front(cohereTestMelConfig());
    for (const auto& testCase : cases) {
        const auto audio = testing::noiseSignal(testCase.samples, 7, 0.3f);
        const auto output = front.compute(audio);
        ASSERT_EQ(output.mel.size(), 128u);
        EXPECT_EQ(output.mel[0].size(), testCase.frames) << testCase.samples;
        EXPECT_EQ(output.validFrames, testCase.valid) << testCase.samples;
        EXPECT_EQ(front.validFrameCount(static_cast<int64_t>(testCase.samples)), testCase.valid);
        for (const auto& row : output.mel) {
            // Frames past the valid ones must be exactly zero, not merely small.
            for (size_t t = static_cast<size_t>(testCase.valid); t < row.size(); ++t) ASSERT_EQ(row[t], 0.0f);
        }
        const auto [fitted, featureLength] = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
        EXPECT_EQ(featureLength, testCase.featureLength) << testCase.samples;
        for (size_t m = 0; m < fitted.size(); ++m) {
            ASSERT_EQ(fitted[m].size(), testCase.fittedFrames);
            // Fitting keeps the leading frames unchanged and zero-fills up to the target.
            const size_t kept = std::min(output.mel[m].size(), testCase.fittedFrames);
            ASSERT_TRUE(std::equal(fitted[m].begin(), fitted[m].begin() + static_cast<std::ptrdiff_t>(kept),
                                   output.mel[m].begin()));
            for (size_t t = kept; t < fitted[m].size(); ++t) ASSERT_EQ(fitted[m][t], 0.0f);
        }
    }
    // A negative sample count gives no valid frames rather than a negative count.
    EXPECT_EQ(front.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogram, ASingleValidFrameKeepsItsRawLogValues) {
    const CohereMelSpectrogram front(cohereTestMelConfig());
    // 160 samples give one valid frame, which normalisation leaves alone, followed by one zeroed
    // frame.
    const auto audio = testing::sineWave(440.0, 16000.0, 160, 0.5f);
    const auto output = front.compute(audio);
    const auto reference = cohereReferenceMel(front, audio);
    for (size_t m = 0; m < 128; ++m) {
        EXPECT_NEAR(output.mel[m][0], reference[m][0], 1e-3) << m;
        EXPECT_EQ(output.mel[m][1], 0.0f);
    }
}

TEST(CohereMelSpectrogram, ToneSpectraMatchAPlainDft) {
    struct Case {
        float preemph;
        float magPower;
    };
    // A tone with a little noise, so that every band has energy and a spread.
    auto audio = testing::sineWave(1000.0, 16000.0, 1600, 0.4f);
    const auto noise = testing::noiseSignal(audio.size(), 3, 0.01f);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += noise[i];
    // The three settings cover pre-emphasis on and off, and the power spectrum against plain
    // magnitude.
    for (const Case testCase : {Case{0.97f, 2.0f}, Case{0.0f, 2.0f}, Case{0.97f, 1.0f}}) {
        auto config = cohereTestMelConfig();
        config.preemph = testCase.preemph;
        config.magPower = testCase.magPower;
        const CohereMelSpectrogram front(config);
        const auto output = front.compute(audio);
        const auto reference = cohereReferenceMel(front, audio);
        // 1600 samples give 10 valid frames, and all 11 frames are compared, the zeroed last one
        // included.
        ASSERT_EQ(output.validFrames, 10);
        for (size_t m = 0; m < 128; ++m) {
            for (size_t t = 0; t < 11; ++t) {
                ASSERT_NEAR(output.mel[m][t], reference[m][t], 2e-3)
                    << "band " << m << " frame " << t << " preemph " << testCase.preemph;
            }
        }
    }
}

TEST(CohereMelSpectrogram, NormalisedBandsHaveMeanZeroAndUnitSpread) {
    const CohereMelSpectrogram front(cohereTestMelConfig());
    const auto output = front.compute(testing::noiseSignal(16000, 11, 0.5f));
    ASSERT_EQ(output.validFrames, 100);
    for (const auto& row : output.mel) {
        double mean = 0.0;
        // Recomputed here: the mean must be 0 and the sample deviation, divided over 99, must be
        // 1. The frame after the valid ones stays zero.
        for (size_t t = 0; t < 100; ++t) mean += row[t] / 100.0;
        double squares = 0.0;
        for (size_t t = 0; t < 100; ++t) squares += (row[t] - mean) * (row[t] - mean);
        EXPECT_NEAR(mean, 0.0, 1e-5);
        EXPECT_NEAR(std::sqrt(squares / 99.0), 1.0, 1e-3);
        EXPECT_EQ(row[100], 0.0f);
    }
}

TEST(CohereMelSpectrogram, BandsWithCoincidingEdgesStayFinite) {
    auto config = cohereTestMelConfig();
    // With fMin equal to fMax every band edge coincides, so no bin gets weight and every band sums
    // to zero energy. The output must still be finite.
    config.fMin = 1000.0f;
    config.fMax = 1000.0f;
    config.nMels = 4;
    const CohereMelSpectrogram front(config);
    for (const auto& row : front.filterbank()) {
        for (const float weight : row) EXPECT_EQ(weight, 0.0f);
    }
    const auto output = front.compute(testing::noiseSignal(800, 5, 0.5f));
    for (const auto& row : output.mel) {
        for (const float value : row) EXPECT_TRUE(std::isfinite(value));
    }
}

TEST(CohereMelSpectrogram, FittingHandlesNoRowsAndRefusesANegativeTarget) {
    // No rows give no output and a length of 0, even when 12 valid frames are claimed.
    const auto [empty, length] = CohereMelSpectrogram::padOrTruncate({}, 12, 3500);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(length, 0);
    // A negative target frame count is refused as invalid input.
    const auto error = testing::errorThrownBy<CohereAsrError>(
        [] { CohereMelSpectrogram::padOrTruncate({{1.0f}}, 1, -1); });
    EXPECT_EQ(error.kind(), CohereAsrError::Case::invalidInput);
}

}  // namespace
}  // namespace tessaro
