#include "platform/dsp/FFT.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio/AudioFixtures.h"

namespace platform::dsp {
namespace {

// The textbook DFT in double precision, the reference for every length.
void naiveDFT(const std::vector<float>& re, const std::vector<float>& im, std::vector<double>& outRe,
              std::vector<double>& outIm) {
    const size_t n = re.size();
    outRe.assign(n, 0.0);
    outIm.assign(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        for (size_t t = 0; t < n; ++t) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
            outRe[k] += re[t] * std::cos(angle) - im[t] * std::sin(angle);
            outIm[k] += re[t] * std::sin(angle) + im[t] * std::cos(angle);
        }
    }
}

class FFTLengthTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FFTLengthTest, ComplexAndRealForwardMatchTheDefinition) {
    const size_t n = GetParam();
    const auto re = tessaro::testing::noiseSignal(n, 1);
    const auto im = tessaro::testing::noiseSignal(n, 2);
    std::vector<double> expectedRe, expectedIm;
    naiveDFT(re, im, expectedRe, expectedIm);
    std::vector<float> outRe(n), outIm(n);
    ComplexFFT complex(n);
    complex.forward(re.data(), im.data(), outRe.data(), outIm.data());
    const double tolerance = 1e-4 * static_cast<double>(n);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(outRe[k], expectedRe[k], tolerance) << "bin " << k;
        EXPECT_NEAR(outIm[k], expectedIm[k], tolerance) << "bin " << k;
    }

    const std::vector<float> zeros(n, 0.0f);
    naiveDFT(re, zeros, expectedRe, expectedIm);
    RealFFT real(n);
    ASSERT_EQ(real.binCount(), n / 2 + 1);
    std::vector<float> binsRe(real.binCount()), binsIm(real.binCount());
    real.forward(re.data(), binsRe.data(), binsIm.data());
    for (size_t k = 0; k < real.binCount(); ++k) {
        EXPECT_NEAR(binsRe[k], expectedRe[k], tolerance) << "bin " << k;
        EXPECT_NEAR(binsIm[k], expectedIm[k], tolerance) << "bin " << k;
    }
}

TEST_P(FFTLengthTest, InverseUndoesForwardTimesLength) {
    const size_t n = GetParam();
    const auto signal = tessaro::testing::noiseSignal(n, 3);
    RealFFT real(n);
    std::vector<float> re(real.binCount()), im(real.binCount()), back(n);
    real.forward(signal.data(), re.data(), im.data());
    real.inverse(re.data(), im.data(), back.data());
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / static_cast<float>(n), signal[i], 1e-5f) << i;

    ComplexFFT complex(n);
    const std::vector<float> zeros(n, 0.0f);
    std::vector<float> fRe(n), fIm(n), bRe(n), bIm(n);
    complex.forward(signal.data(), zeros.data(), fRe.data(), fIm.data());
    complex.inverse(fRe.data(), fIm.data(), bRe.data(), bIm.data());
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(bRe[i] / static_cast<float>(n), signal[i], 1e-5f) << i;
}

// Powers of two, an odd prime and the lengths the front ends use.
INSTANTIATE_TEST_SUITE_P(Lengths, FFTLengthTest, ::testing::Values(1, 2, 7, 8, 16, 400, 512, 4096));

TEST(FFTTest, RefusesLengthZero) {
    EXPECT_THROW(ComplexFFT(0), std::invalid_argument);
    EXPECT_THROW(RealFFT(0), std::invalid_argument);
}

}  // namespace
}  // namespace platform::dsp
