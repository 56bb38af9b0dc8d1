/*
 * Checks ComplexFFT and RealFFT against a direct double-precision DFT at each length in the suite.
 * It also checks that inverse after forward gives the input back scaled by the length. Inputs are
 * seeded noise fixtures, so each run sees the same samples. RealFFT bins are compared with the
 * first n / 2 + 1 bins of the DFT of the same signal with a zero imaginary part. Length zero must
 * throw invalid_argument.
 */
#include "platform/dsp/FFT.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/audio/AudioFixtures.h"

namespace platform::dsp {
namespace {

// The textbook DFT in double precision, the reference for every length. The angles repeat with
// period n, so they come from one table instead of a sine and cosine per term.
void naiveDFT(const std::vector<float>& re, const std::vector<float>& im, std::vector<double>& outRe,
              std::vector<double>& outIm) {
    const size_t n = re.size();
    std::vector<double> cosines(n), sines(n);
    for (size_t j = 0; j < n; ++j) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        cosines[j] = std::cos(angle);
        sines[j] = std::sin(angle);
    }
    outRe.assign(n, 0.0);
    outIm.assign(n, 0.0);
    // Plain pointers: the inner loop runs n * n times, unoptimized in the test build.
    const float* x = re.data();
    const float* y = im.data();
    const double* c = cosines.data();
    const double* s = sines.data();
    for (size_t k = 0; k < n; ++k) {
        double sumRe = 0.0, sumIm = 0.0;
        // j holds (k * t) mod n, built by adding k each step instead of multiplying, so k * t
        // never grows large. Because k < n, one subtraction is enough to wrap it; for n = 8 and k
        // = 3, j runs 0, 3, 6, 1, 4, 7, 2, 5.
        size_t j = 0;
        for (size_t t = 0; t < n; ++t) {
            // Each term is the complex product (x + iy)(c + is), split into its real and imaginary
            // parts.
            sumRe += x[t] * c[j] - y[t] * s[j];
            sumIm += x[t] * s[j] + y[t] * c[j];
            j += k;
            if (j >= n) j -= n;
        }
        outRe[k] = sumRe;
        outIm[k] = sumIm;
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
    // The tolerance grows with the length: n = 8 allows 8e-4, and n = 4096 allows about 0.41.
    const double tolerance = 1e-4 * static_cast<double>(n);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(outRe[k], expectedRe[k], tolerance) << "bin " << k;
        EXPECT_NEAR(outIm[k], expectedIm[k], tolerance) << "bin " << k;
    }

    const std::vector<float> zeros(n, 0.0f);
    // The reference is recomputed with a zero imaginary part to match the real transform's input,
    // overwriting the complex expectations.
    naiveDFT(re, zeros, expectedRe, expectedIm);
    RealFFT real(n);
    // The bins run 0 to n / 2 inclusive: n = 7 gives 4 bins and n = 8 gives 5.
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
    // The round trip gives the signal times n, so each sample is divided by n before it is
    // compared.
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / static_cast<float>(n), signal[i], 1e-5f) << i;

    ComplexFFT complex(n);
    const std::vector<float> zeros(n, 0.0f);
    std::vector<float> fRe(n), fIm(n), bRe(n), bIm(n);
    // The complex transform gets the same real signal with zero imaginary input, and only the real
    // part of its round trip is checked.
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
