#pragma once

#include <cstddef>
#include <memory>

// Discrete Fourier transforms of any length, unscaled in both directions (a forward then inverse
// transform multiplies by the length). Complex values are split: separate real and imaginary
// arrays. A setup holds scratch memory, so one instance serves one call at a time.
namespace platform::dsp {

class ComplexFFT {
public:
    // Throws std::invalid_argument for a length of 0 or beyond the library's int range.
    explicit ComplexFFT(size_t length);
    ~ComplexFFT();
    ComplexFFT(ComplexFFT&&) noexcept;
    ComplexFFT& operator=(ComplexFFT&&) noexcept;

    size_t length() const noexcept { return length_; }
    // Each array holds length() values; outputs must not alias inputs.
    void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);
    void inverse(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

private:
    struct Impl;
    size_t length_;
    std::unique_ptr<Impl> impl_;
};

class RealFFT {
public:
    // Any length of at least 1 (odd lengths take the complex path internally).
    explicit RealFFT(size_t length);
    ~RealFFT();
    RealFFT(RealFFT&&) noexcept;
    RealFFT& operator=(RealFFT&&) noexcept;

    size_t length() const noexcept { return length_; }
    size_t binCount() const noexcept { return length_ / 2 + 1; }
    // input: length() samples; realOut, imagOut: binCount() values (bins 0 ... length / 2).
    void forward(const float* input, float* realOut, float* imagOut);
    // The inverse of forward: binCount() bins of a Hermitian spectrum to length() samples.
    void inverse(const float* realIn, const float* imagIn, float* output);

private:
    struct Impl;
    size_t length_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dsp
