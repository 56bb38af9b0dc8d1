/*
 * Fourier transforms on split real and imaginary arrays, built on KISS FFT. ComplexFFT copies its
 * inputs into the library's interleaved buffers, runs the forward or inverse setup, and copies the
 * result back out. RealFFT picks its path once, at construction. Odd lengths go through a
 * ComplexFFT with a zeroed imaginary input and three scratch arrays. Even lengths use the
 * library's real transform, except that power-of-two lengths of at least 16 take their forward
 * transform through PackedRealFFT. Every path writes into buffers the instance owns, so calls on
 * one instance must not overlap.
 */
#include "platform/dsp/FFT.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace platform::dsp {

namespace {

// Both kinds of setup are released by the same library call, so one deleter serves both handle
// types.
struct KissFreeDeleter {
    void operator()(void* setup) const noexcept { kiss_fft_free(setup); }
};
using KissFFTHandle = std::unique_ptr<kiss_fft_state, KissFreeDeleter>;
using KissFFTRHandle = std::unique_ptr<kiss_fftr_state, KissFreeDeleter>;

// The library takes its length as an int, so 0 and anything above INT_MAX are refused before any
// setup is made.
int checkedLength(size_t length) {
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) {
        throw std::invalid_argument("FFT length out of range: " + std::to_string(length));
    }
    return static_cast<int>(length);
}

// The inverse flag picks the library's inverse direction; a null setup is reported as
// std::bad_alloc.
KissFFTHandle makeComplexSetup(size_t length, bool inverse) {
    KissFFTHandle setup(kiss_fft_alloc(checkedLength(length), inverse ? 1 : 0, nullptr, nullptr));
    if (!setup) throw std::bad_alloc();
    return setup;
}

// The forward real transform of a power-of-two length N >= 16: the even samples as real and the
// odd ones as imaginary parts make a complex transform of N / 2 points, and one split step gives
// the N / 2 + 1 bins. Radix 2 on split arrays, so the butterflies of the wider stages vectorize;
// the tables are made once.
class PackedRealFFT {
public:
    // A power of two of at least 16, so half_ is a power of two of at least 8 and the radix-4
    // pass's groups of four divide it evenly.
    static bool fits(size_t length) { return length >= 16 && (length & (length - 1)) == 0; }

    explicit PackedRealFFT(size_t length)
        : half_(length / 2),
          reversed_(half_),
          twiddleReal_(half_),
          twiddleImag_(half_),
          splitReal_(half_ + 1),
          splitImag_(half_ + 1),
          real_(half_),
          imag_(half_) {
        // bits = log2(half_), and reversed_[k] is k with its low bits reversed. For N = 16, half_
        // = 8 and bits = 3, so k = 1 (001) maps to 4 (100) and k = 3 (011) maps to 6 (110).
        size_t bits = 0;
        while ((size_t{1} << bits) < half_) ++bits;
        for (size_t k = 0; k < half_; ++k) {
            size_t r = 0;
            for (size_t b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
            reversed_[k] = static_cast<uint32_t>(r);
        }
        // Stage of span s (s >= 2) uses exp(-2 pi i j / (2 s)), j < s, stored from index s - 2.
        for (size_t span = 2; span < half_; span *= 2) {
            for (size_t j = 0; j < span; ++j) {
                const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(span);
                twiddleReal_[span - 2 + j] = static_cast<float>(std::cos(angle));
                twiddleImag_[span - 2 + j] = static_cast<float>(std::sin(angle));
            }
        }
        // splitReal_[k] and splitImag_[k] hold exp(-2 pi i k / N) for k = 0 ... N / 2, the W^k of
        // the split step.
        for (size_t k = 0; k <= half_; ++k) {
            const double angle = -std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_);
            splitReal_[k] = static_cast<float>(std::cos(angle));
            splitImag_[k] = static_cast<float>(std::sin(angle));
        }
    }

    void forward(const float* input, float* realOut, float* imagOut) {
        const size_t n = half_;
        float* re = real_.data();
        float* im = imag_.data();
        // The first two stages as one radix-4 pass that reads its inputs in bit-reversed order
        // (the permutation is its own inverse): spans 1 and 2, whose twiddles are 1 and -i.
        for (size_t g = 0; g < n; g += 4) {
            // Complex point m is the sample pair input[2m], input[2m + 1]. For N = 16, g = 0 reads
            // points 0, 4, 2 and 6, which are samples 0-1, 8-9, 4-5 and 12-13.
            const float* x0 = input + 2 * reversed_[g];
            const float* x1 = input + 2 * reversed_[g + 1];
            const float* x2 = input + 2 * reversed_[g + 2];
            const float* x3 = input + 2 * reversed_[g + 3];
            const float s0r = x0[0] + x1[0], s0i = x0[1] + x1[1];
            const float d0r = x0[0] - x1[0], d0i = x0[1] - x1[1];
            const float s1r = x2[0] + x3[0], s1i = x2[1] + x3[1];
            const float d1r = x2[0] - x3[0], d1i = x2[1] - x3[1];
            re[g] = s0r + s1r;
            im[g] = s0i + s1i;
            re[g + 2] = s0r - s1r;
            im[g + 2] = s0i - s1i;
            // -i * d1 = (d1i, -d1r)
            re[g + 1] = d0r + d1i;
            im[g + 1] = d0i - d1r;
            re[g + 3] = d0r - d1i;
            im[g + 3] = d0i + d1r;
        }
        // The remaining stages work in place: each joins two halves of span values into a group of
        // 2 * span. The last has span n / 2 and completes the n-point transform Z.
        for (size_t span = 4; span < n; span *= 2) {
            const float* wr = twiddleReal_.data() + span - 2;
            const float* wi = twiddleImag_.data() + span - 2;
            for (size_t g = 0; g < n; g += 2 * span) {
                butterflies(re + g, im + g, re + g + span, im + g + span, wr, wi, span);
            }
        }
        // X[k] = E + W^k O with E = (Z[k] + conj Z[n - k]) / 2, O = -i (Z[k] - conj Z[n - k]) / 2;
        // Z[0] stands for Z[n].
        realOut[0] = re[0] + im[0];
        // The first and last bins of a real signal's transform have no imaginary part.
        imagOut[0] = 0.0f;
        // At k = 0, E = Re Z[0] and O = Im Z[0]; bin 0 took E + O above, and bin n is E + W^n O =
        // E - O.
        realOut[n] = re[0] - im[0];
        imagOut[n] = 0.0f;
        // split writes bins 1 to n - 1 only, so the two end bins set above are kept.
        split(re, im, splitReal_.data(), splitImag_.data(), realOut, imagOut, n);
    }

    static void split(const float* __restrict re, const float* __restrict im, const float* __restrict wr,
                      const float* __restrict wi, float* __restrict realOut, float* __restrict imagOut, size_t n) {
        for (size_t k = 1; k < n; ++k) {
            // Expanding E and O: Z[k] - conj Z[n - k] has real part re[k] - re[n - k] and
            // imaginary part im[k] + im[n - k], and multiplying by -i swaps these into oddReal and
            // oddImag. The last two lines add the complex product W^k * O to E.
            const float evenReal = 0.5f * (re[k] + re[n - k]);
            const float evenImag = 0.5f * (im[k] - im[n - k]);
            const float oddReal = 0.5f * (im[k] + im[n - k]);
            const float oddImag = -0.5f * (re[k] - re[n - k]);
            realOut[k] = evenReal + wr[k] * oddReal - wi[k] * oddImag;
            imagOut[k] = evenImag + wr[k] * oddImag + wi[k] * oddReal;
        }
    }

private:
    // The halves of a group never overlap each other or the tables, which lets the loop vectorize.
    static void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi,
                            const float* __restrict wr, const float* __restrict wi, size_t span) {
        // t = W^j * b, then b becomes a - t and a becomes a + t. b is written first because both
        // new values need the old a.
        for (size_t j = 0; j < span; ++j) {
            const float tr = br[j] * wr[j] - bi[j] * wi[j];
            const float ti = br[j] * wi[j] + bi[j] * wr[j];
            br[j] = ar[j] - tr;
            bi[j] = ai[j] - ti;
            ar[j] = ar[j] + tr;
            ai[j] = ai[j] + ti;
        }
    }

    // N / 2, the number of points of the packed complex transform.
    size_t half_;
    std::vector<uint32_t> reversed_;
    // Stage twiddles at index span - 2 + j, for spans 2, 4, ... up to half_ / 2, which fills half_
    // - 2 entries.
    std::vector<float> twiddleReal_;
    std::vector<float> twiddleImag_;
    std::vector<float> splitReal_;
    std::vector<float> splitImag_;
    // The working transform, overwritten by every forward call.
    std::vector<float> real_;
    std::vector<float> imag_;
};

}  // namespace

struct ComplexFFT::Impl {
    KissFFTHandle forwardSetup;
    KissFFTHandle inverseSetup;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;

    explicit Impl(size_t length)
        : forwardSetup(makeComplexSetup(length, false)),
          inverseSetup(makeComplexSetup(length, true)),
          in(length),
          out(length) {}

    // The transform length is taken from the buffer size, so each split array must hold that many
    // values. kiss_fft writes out of place into out.
    void run(kiss_fft_state* setup, const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
        const size_t n = in.size();
        for (size_t i = 0; i < n; ++i) in[i] = {realIn[i], imagIn[i]};
        kiss_fft(setup, in.data(), out.data());
        for (size_t i = 0; i < n; ++i) {
            realOut[i] = out[i].r;
            imagOut[i] = out[i].i;
        }
    }
};

// Both setups are built here, so a bad length throws at construction rather than on first use.
ComplexFFT::ComplexFFT(size_t length) : length_(length), impl_(std::make_unique<Impl>(length)) {}
ComplexFFT::~ComplexFFT() = default;
ComplexFFT::ComplexFFT(ComplexFFT&&) noexcept = default;
ComplexFFT& ComplexFFT::operator=(ComplexFFT&&) noexcept = default;

void ComplexFFT::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    impl_->run(impl_->forwardSetup.get(), realIn, imagIn, realOut, imagOut);
}

void ComplexFFT::inverse(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    impl_->run(impl_->inverseSetup.get(), realIn, imagIn, realOut, imagOut);
}

// The real transform of the library needs an even length; odd lengths run as complex transforms
// with a zero imaginary part.
struct RealFFT::Impl {
    KissFFTRHandle forwardSetup;
    KissFFTRHandle inverseSetup;
    std::unique_ptr<PackedRealFFT> packed;  // the forward transform of power-of-two lengths
    std::unique_ptr<ComplexFFT> complex;
    // Interleaved bins for the library's real transform, length / 2 + 1 of them.
    std::vector<kiss_fft_cpx> bins;
    // Odd lengths only. Forward zeroes scratchA as the imaginary input and receives the full
    // complex output in scratchB and scratchC. Inverse rebuilds the spectrum in scratchA and
    // scratchB and drops the imaginary output in scratchC.
    std::vector<float> scratchA;
    std::vector<float> scratchB;
    std::vector<float> scratchC;

    explicit Impl(size_t length) : bins(length / 2 + 1) {
        const int n = checkedLength(length);
        // Even lengths get both real setups, plus the packed forward transform for powers of two
        // of at least 16; odd lengths get only the complex path.
        if (length % 2 == 0) {
            forwardSetup.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
            inverseSetup.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
            if (!forwardSetup || !inverseSetup) throw std::bad_alloc();
            if (PackedRealFFT::fits(length)) packed = std::make_unique<PackedRealFFT>(length);
        } else {
            complex = std::make_unique<ComplexFFT>(length);
            scratchA.resize(length);
            scratchB.resize(length);
            scratchC.resize(length);
        }
    }
};

RealFFT::RealFFT(size_t length) : length_(length), impl_(std::make_unique<Impl>(length)) {}
RealFFT::~RealFFT() = default;
RealFFT::RealFFT(RealFFT&&) noexcept = default;
RealFFT& RealFFT::operator=(RealFFT&&) noexcept = default;

void RealFFT::forward(const float* input, float* realOut, float* imagOut) {
    const size_t bins = binCount();
    // The complex transform of a real input keeps only bins 0 ... length / 2, because the rest are
    // their conjugates. For length 5, bins 0, 1 and 2 are copied and bins 3 and 4 are dropped.
    if (impl_->complex) {
        auto& zeros = impl_->scratchA;
        // Rezeroed on every call because inverse stores its real parts in scratchA.
        for (auto& value : zeros) value = 0.0f;
        impl_->complex->forward(input, zeros.data(), impl_->scratchB.data(), impl_->scratchC.data());
        for (size_t k = 0; k < bins; ++k) {
            realOut[k] = impl_->scratchB[k];
            imagOut[k] = impl_->scratchC[k];
        }
        return;
    }
    // The packed path writes all binCount() values straight into the caller's arrays.
    if (impl_->packed) {
        impl_->packed->forward(input, realOut, imagOut);
        return;
    }
    // Even lengths that the packed path does not fit, such as 10 or 8.
    kiss_fftr(impl_->forwardSetup.get(), input, impl_->bins.data());
    for (size_t k = 0; k < bins; ++k) {
        realOut[k] = impl_->bins[k].r;
        imagOut[k] = impl_->bins[k].i;
    }
}

void RealFFT::inverse(const float* realIn, const float* imagIn, float* output) {
    const size_t bins = binCount();
    if (impl_->complex) {
        // Rebuild the full Hermitian spectrum, then keep the real part.
        auto& re = impl_->scratchA;
        auto& im = impl_->scratchB;
        for (size_t k = 0; k < bins; ++k) {
            re[k] = realIn[k];
            im[k] = imagIn[k];
        }
        // Bins above length / 2 mirror the given ones, conjugated. For length 5, k = 3 takes bin 2
        // and k = 4 takes bin 1, each with its imaginary part negated.
        for (size_t k = bins; k < length_; ++k) {
            re[k] = realIn[length_ - k];
            im[k] = -imagIn[length_ - k];
        }
        std::vector<float>& imagOut = impl_->scratchC;
        // The real part goes straight to output, unscaled like every inverse here. The imaginary
        // part, zero up to rounding for a Hermitian spectrum, lands in scratchC and is dropped.
        impl_->complex->inverse(re.data(), im.data(), output, imagOut.data());
        return;
    }
    // Even lengths always invert through the library, whether or not their forward transform is
    // packed.
    for (size_t k = 0; k < bins; ++k) impl_->bins[k] = {realIn[k], imagIn[k]};
    kiss_fftri(impl_->inverseSetup.get(), impl_->bins.data(), output);
}

}  // namespace platform::dsp
