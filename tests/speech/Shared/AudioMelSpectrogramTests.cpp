#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio/AudioFixtures.h"

namespace tessaro {
namespace {

using LogFloorMode = AudioMelSpectrogram::LogFloorMode;
using PaddingMode = AudioMelSpectrogram::PaddingMode;
using testing::noiseSignal;

// ln(2^-24) and ln(1e-10), the values of silence under the two floors.
constexpr float logOfDefaultFloor = -16.635532f;
constexpr float logOf1e10 = -23.025851f;

TEST(AudioMelSpectrogramTest, FrameCountsForOneSecond) {
    const std::vector<float> second(16000, 0.1f);
    struct Case {
        int padTo;
        int numFrames;
    };
    // L = 16000 + 512 = 16512 samples, F = (16512 - 400) / 160 + 1 = 101 frames.
    for (const auto& c : {Case{1, 101}, Case{0, 101}, Case{-4, 101}, Case{16, 112}}) {
        AudioMelSpectrogram spectrogram(16000, 128, 512, 160, 400, 0.97f, c.padTo);
        const auto flat = spectrogram.computeFlat(second, 0.0f);
        EXPECT_EQ(flat.melLength, 101) << c.padTo;
        EXPECT_EQ(flat.numFrames, c.numFrames) << c.padTo;
        ASSERT_EQ(flat.mel.size(), 128u * static_cast<size_t>(c.numFrames));
        const auto transposed = spectrogram.computeFlatTransposed(second, 0.0f);
        EXPECT_EQ(transposed.melLength, 101);
        EXPECT_EQ(transposed.numFrames, c.numFrames);
        for (int m = 0; m < 128; ++m) {
            for (int t = 0; t < c.numFrames; ++t) {
                const float value = flat.mel[static_cast<size_t>(m * c.numFrames + t)];
                // The two layouts hold the same values; padding frames are 0, not the floor.
                ASSERT_EQ(value, transposed.mel[static_cast<size_t>(t * 128 + m)]) << m << " " << t;
                if (t >= 101) {
                    ASSERT_EQ(value, 0.0f) << m << " " << t;
                }
            }
        }
    }
}

TEST(AudioMelSpectrogramTest, EmptyAndShortAudio) {
    AudioMelSpectrogram spectrogram;
    for (const auto& result : {spectrogram.computeFlat({}, 0.5f), spectrogram.computeFlatTransposed({}, 0.5f)}) {
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
    }
    // Pre-padded frames are counted with nFFT: 400 samples give 1, 300 give none.
    const auto samples = noiseSignal(400, 5);
    EXPECT_EQ(spectrogram.computeFlatTransposed(samples, 0, PaddingMode::prePadded).melLength, 1);
    const std::span<const float> short300(samples.data(), 300);
    const auto none = spectrogram.computeFlatTransposed(short300, 0, PaddingMode::prePadded);
    EXPECT_EQ(none.melLength, 0);
    EXPECT_EQ(none.mel, std::vector<float>(128, 0.0f));

    // compute(): (300 - 400) / 160 truncates to 0, so 1 frame; 200 samples give none.
    const auto one = spectrogram.compute(short300);
    EXPECT_EQ(one.melLength, 1);
    ASSERT_EQ(one.mel.size(), 1u);
    ASSERT_EQ(one.mel[0].size(), 128u);
    EXPECT_EQ(one.mel[0][0].size(), 1u);
    EXPECT_EQ(spectrogram.compute(std::span<const float>(samples.data(), 200)).melLength, 0);
}

TEST(AudioMelSpectrogramTest, ExpectedFrameCountComputesFramesPastTheAudio) {
    AudioMelSpectrogram spectrogram;
    const auto samples = noiseSignal(300, 6);
    const auto result = spectrogram.computeFlatTransposed(samples, 0, PaddingMode::prePadded, 5);
    EXPECT_EQ(result.melLength, 5);
    EXPECT_EQ(result.numFrames, 5);
    ASSERT_EQ(result.mel.size(), 5u * 128u);
    // Frames 0 and 1 overlap the audio (their windows start at 56 and 216); 2 to 4 see zeros.
    EXPECT_NE(result.mel[0], logOfDefaultFloor);
    for (size_t t = 2; t < 5; ++t) {
        for (size_t m = 0; m < 128; ++m) ASSERT_FLOAT_EQ(result.mel[t * 128 + m], logOfDefaultFloor) << t << " " << m;
    }
}

TEST(AudioMelSpectrogramTest, SilenceGivesTheLogarithmOfTheFloor) {
    const std::vector<float> silence(1600, 0.0f);
    struct Case {
        float floor;
        LogFloorMode mode;
        float expected;
    };
    for (const auto& c : {Case{5.9604645e-8f, LogFloorMode::additive, logOfDefaultFloor},
                          Case{1e-10f, LogFloorMode::clamped, logOf1e10}}) {
        AudioMelSpectrogram spectrogram(16000, 128, 512, 160, 400, 0.97f, 1, c.floor, c.mode);
        const auto result = spectrogram.computeFlat(silence, 0.0f);
        for (const float value : result.mel) ASSERT_FLOAT_EQ(value, c.expected);
    }
}

TEST(AudioMelSpectrogramTest, LastAudioSampleCarriesThePreEmphasisAcrossCalls) {
    // The second half of a recording, given the first half's last sample, sees exactly the
    // pre-emphasized samples one call over the whole would: the same as pre-emphasizing by hand
    // and computing without pre-emphasis.
    const auto audio = noiseSignal(3200, 9);
    const std::span<const float> second(audio.data() + 1600, 1600);
    std::vector<float> emphasized(1600);
    for (size_t i = 0; i < 1600; ++i) emphasized[i] = audio[1600 + i] - 0.97f * audio[1599 + i];

    AudioMelSpectrogram withPreemphasis(16000, 64);
    AudioMelSpectrogram without(16000, 64, 512, 160, 400, 0.0f);
    const auto carried = withPreemphasis.computeFlatTransposed(second, audio[1599]);
    EXPECT_EQ(carried.mel, without.computeFlatTransposed(emphasized, 123.0f).mel);
    EXPECT_EQ(withPreemphasis.computeFlat(second, audio[1599]).mel, without.computeFlat(emphasized, 0.0f).mel);

    // It changes only the frames whose windows hold the first sample (frames 0 and 1 of 11).
    const auto fresh = withPreemphasis.computeFlatTransposed(second, 0.0f);
    ASSERT_EQ(fresh.melLength, 11);
    EXPECT_NE(std::vector<float>(fresh.mel.begin(), fresh.mel.begin() + 128),
              std::vector<float>(carried.mel.begin(), carried.mel.begin() + 128));
    EXPECT_EQ(std::vector<float>(fresh.mel.begin() + 128, fresh.mel.end()),
              std::vector<float>(carried.mel.begin() + 128, carried.mel.end()));
}

TEST(AudioMelSpectrogramTest, OneFrameMatchesAnIndependentComputation) {
    // Frame 0 without padding or pre-emphasis: the window sits at offset (512 - 400) / 2 = 56.
    // Reference: the same window formula, a double-precision DFT and the object's filterbank.
    const int nMels = 40;
    auto audio = testing::sineWave(1000, 16000, 512, 0.4f);
    const auto noise = noiseSignal(512, 4, 0.05f);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += noise[i];

    std::vector<double> frame(512, 0.0);
    for (int j = 0; j < 400; ++j) {
        const double window = 0.5 * (1.0 - std::cos(j * 6.283185 / 399.0));
        frame[static_cast<size_t>(56 + j)] = audio[static_cast<size_t>(56 + j)] * window;
    }
    std::vector<double> power(257);
    for (size_t k = 0; k < 257; ++k) {
        double re = 0, im = 0;
        for (size_t n = 0; n < 512; ++n) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * n % 512) / 512.0;
            re += frame[n] * std::cos(angle);
            im += frame[n] * std::sin(angle);
        }
        power[k] = re * re + im * im;
    }
    const auto filterbank = AudioMelSpectrogram(16000, nMels).getFilterbank();
    std::vector<double> mel(nMels, 0.0);
    for (int m = 0; m < nMels; ++m) {
        for (size_t k = 0; k < 257; ++k) mel[static_cast<size_t>(m)] += filterbank[static_cast<size_t>(m)][k] * power[k];
    }

    // Floors: the default, far below every band, and the median band, so that half the bands lie
    // below it and the two modes differ there (by up to ln 2 next to the floor).
    auto sorted = mel;
    std::sort(sorted.begin(), sorted.end());
    const auto median = static_cast<float>(sorted[nMels / 2]);
    struct Case {
        float floor;
        LogFloorMode mode;
    };
    for (const auto& c : {Case{5.9604645e-8f, LogFloorMode::additive}, Case{median, LogFloorMode::additive},
                          Case{median, LogFloorMode::clamped}}) {
        AudioMelSpectrogram spectrogram(16000, nMels, 512, 160, 400, 0.0f, 1, c.floor, c.mode);
        const auto result = spectrogram.computeFlatTransposed(audio, 0, PaddingMode::prePadded);
        ASSERT_EQ(result.melLength, 1);
        for (size_t m = 0; m < static_cast<size_t>(nMels); ++m) {
            const double expected = c.mode == LogFloorMode::additive ? std::log(mel[m] + c.floor)
                                                                     : std::log(std::max<double>(mel[m], c.floor));
            EXPECT_NEAR(result.mel[m], expected, 1e-3) << "mel " << m << " floor " << c.floor;
        }
    }
}

TEST(AudioMelSpectrogramTest, OneFilterMatchesTheSlaneyFormulaWorkedOutHere) {
    // Row 120 of the defaults (16 kHz, nFFT 512, 128 bands to 8 kHz) spans about 6.44 to 6.76 kHz:
    // five bins of 31.25 Hz on each slope. Edges from the Slaney scale in double precision: linear below
    // 1 kHz (200 / 3 Hz per mel), logarithmic above with step ln(6.4) / 27.
    const double logStep = std::log(6.4) / 27.0;
    const auto hzToMel = [&](double hz) { return hz >= 1000 ? 15.0 + std::log(hz / 1000.0) / logStep : hz / (200.0 / 3.0); };
    const auto melToHz = [&](double mel) { return mel >= 15.0 ? 1000.0 * std::exp((mel - 15.0) * logStep) : mel * 200.0 / 3.0; };
    const size_t row = 120;
    const double melMax = hzToMel(8000.0);
    const double lo = melToHz(melMax * static_cast<double>(row) / 129.0);
    const double centre = melToHz(melMax * static_cast<double>(row + 1) / 129.0);
    const double hi = melToHz(melMax * static_cast<double>(row + 2) / 129.0);
    const double scale = 2.0 / (hi - lo);

    const auto weights = AudioMelSpectrogram().getFilterbank()[row];
    int rising = 0;
    int falling = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
        const double f = 16000.0 * static_cast<double>(k) / 512.0;
        double expected = 0.0;
        if (f >= lo && f < centre) {
            expected = scale * (f - lo) / (centre - lo);
            ++rising;
        } else if (f >= centre && f <= hi) {
            expected = scale * (hi - f) / (hi - centre);
            ++falling;
        }
        EXPECT_NEAR(weights[k], expected, 1e-4 * scale) << "bin " << k;
    }
    EXPECT_EQ(rising, 5);
    EXPECT_EQ(falling, 5);
}

TEST(AudioMelSpectrogramTest, HannWindows) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);  // divisor 399: both ends are zeros
    for (size_t i = 0; i < 200; ++i) EXPECT_NEAR(symmetric[i], symmetric[399 - i], 1e-5f) << i;

    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);  // divisor 400: the peak lies on a sample
    EXPECT_GT(periodic[399], 0.0f);

    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});
    EXPECT_EQ(AudioMelSpectrogram().getHannWindow(), symmetric);
}

TEST(AudioMelSpectrogramTest, FilterbankRowsAreAreaNormalizedTriangles) {
    // Edges on the Slaney scale, worked out again in double precision.
    const auto hzToMel = [](double hz) {
        return hz >= 1000 ? 15.0 + std::log(hz / 1000) / (std::log(6.4) / 27) : hz * 3 / 200;
    };
    const auto melToHz = [](double mel) {
        return mel >= 15.0 ? 1000 * std::exp((mel - 15.0) * (std::log(6.4) / 27)) : mel * 200 / 3;
    };
    AudioMelSpectrogram spectrogram;
    const auto& filterbank = spectrogram.getFilterbank();
    ASSERT_EQ(filterbank.size(), 128u);
    const double melMax = hzToMel(8000);
    for (size_t m = 0; m < 128; ++m) {
        ASSERT_EQ(filterbank[m].size(), 257u);
        const double lo = melToHz(melMax * static_cast<double>(m) / 129);
        const double hi = melToHz(melMax * static_cast<double>(m + 2) / 129);
        const double peak = 2 / (hi - lo);
        for (size_t k = 0; k < 257; ++k) {
            const double f = 16000.0 * static_cast<double>(k) / 512;
            const float weight = filterbank[m][k];
            EXPECT_GE(weight, 0.0f);
            EXPECT_LE(weight, peak * (1 + 1e-4)) << m << " " << k;
            if (f < lo * (1 - 1e-4) || f > hi * (1 + 1e-4)) {
                EXPECT_EQ(weight, 0.0f) << m << " " << k;
            }
        }
    }
}

TEST(AudioMelSpectrogramTest, RejectsConfigurationsItCannotCompute) {
    struct Case {
        int nFFT, hopLength, winLength, nMels, sampleRate;
    };
    for (const auto& c : {Case{512, 0, 400, 128, 16000}, Case{512, 160, 513, 128, 16000},
                          Case{512, 160, 400, -1, 16000}, Case{0, 160, 0, 128, 16000}, Case{512, 160, 400, 128, 0}}) {
        EXPECT_THROW(AudioMelSpectrogram(c.sampleRate, c.nMels, c.nFFT, c.hopLength, c.winLength),
                     std::invalid_argument);
    }
    // Any DFT length is accepted; no mel bands gives empty frames.
    AudioMelSpectrogram odd(16000, 8, 401, 100, 400);
    EXPECT_EQ(odd.computeFlat(noiseSignal(1000, 1), 0).melLength, (1000 + 400 - 400) / 100 + 1);
    AudioMelSpectrogram noBands(16000, 0);
    EXPECT_TRUE(noBands.computeFlat(noiseSignal(1000, 1), 0).mel.empty());
}

}  // namespace
}  // namespace tessaro
