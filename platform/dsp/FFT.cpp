#include "platform/dsp/FFT.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace platform::dsp {

namespace {

struct KissFreeDeleter {
    void operator()(void* setup) const noexcept { kiss_fft_free(setup); }
};
using KissFFTHandle = std::unique_ptr<kiss_fft_state, KissFreeDeleter>;
using KissFFTRHandle = std::unique_ptr<kiss_fftr_state, KissFreeDeleter>;

int checkedLength(size_t length) {
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) {
        throw std::invalid_argument("FFT length out of range: " + std::to_string(length));
    }
    return static_cast<int>(length);
}

KissFFTHandle makeComplexSetup(size_t length, bool inverse) {
    KissFFTHandle setup(kiss_fft_alloc(checkedLength(length), inverse ? 1 : 0, nullptr, nullptr));
    if (!setup) throw std::bad_alloc();
    return setup;
}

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
    std::unique_ptr<ComplexFFT> complex;
    std::vector<kiss_fft_cpx> bins;
    std::vector<float> scratchA;
    std::vector<float> scratchB;
    std::vector<float> scratchC;

    explicit Impl(size_t length) : bins(length / 2 + 1) {
        const int n = checkedLength(length);
        if (length % 2 == 0) {
            forwardSetup.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
            inverseSetup.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
            if (!forwardSetup || !inverseSetup) throw std::bad_alloc();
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
    if (impl_->complex) {
        auto& zeros = impl_->scratchA;
        for (auto& value : zeros) value = 0.0f;
        impl_->complex->forward(input, zeros.data(), impl_->scratchB.data(), impl_->scratchC.data());
        for (size_t k = 0; k < bins; ++k) {
            realOut[k] = impl_->scratchB[k];
            imagOut[k] = impl_->scratchC[k];
        }
        return;
    }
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
        for (size_t k = bins; k < length_; ++k) {
            re[k] = realIn[length_ - k];
            im[k] = -imagIn[length_ - k];
        }
        std::vector<float>& imagOut = impl_->scratchC;
        impl_->complex->inverse(re.data(), im.data(), output, imagOut.data());
        return;
    }
    for (size_t k = 0; k < bins; ++k) impl_->bins[k] = {realIn[k], imagIn[k]};
    kiss_fftri(impl_->inverseSetup.get(), impl_->bins.data(), output);
}

}  // namespace platform::dsp
