#pragma once

#include <span>
#include <vector>

#include "platform/dsp/BandedRows.h"

namespace tessaro {

// The normalised log-mel spectrogram the StyleTTS2 reference encoder reads: a centred STFT
// (nFFT-point DFT, periodic Hann window of winLength centred in the frame), the power spectrum,
// an HTK mel filter bank without area normalisation laid out for filterSampleRate, then
// (ln(logEps + v) - mean) / std. Immutable after construction; compute() may run on several
// threads at once.
class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // nMels x frames, band-major: value (b, t) at b * frames + t
        int frames = 0;
    };

    // Throws std::invalid_argument unless nFFT, hopLength, winLength and nMels are positive,
    // winLength is at most nFFT and filterSampleRate is positive.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);

    // Mono samples at 24 kHz; floor(n / hopLength) + 1 frames (empty audio gives one). Never throws
    // but for memory.
    Result compute(std::span<const float> audio) const;

    // nFFT values: winLength Hann values centred between zeros.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    // nMels rows of nFFT / 2 + 1 weights, band-major.
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    // The audio with pad samples reflected on each side; where audio is shorter than the pad, the
    // edge samples repeat instead of reading outside it.
    static std::vector<float> reflectPad(std::span<const float> audio, int pad);

    int nFFT() const noexcept { return nFFT_; }
    int winLength() const noexcept { return winLength_; }
    int hopLength() const noexcept { return hopLength_; }
    int nMels() const noexcept { return nMels_; }
    int nFreqBins() const noexcept { return nFreqBins_; }
    const std::vector<float>& window() const noexcept { return window_; }
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }

private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    int nFreqBins_;
    platform::dsp::BandedRows bands_;  // the filter bank's non-zero runs, for the band sums
};

}  // namespace tessaro
