/*
 * Turns mono audio into a normalised log-mel spectrogram. The constructor builds the padded Hann
 * window and the HTK filter bank once. compute() reflect-pads the audio by nFFT / 2, windows each
 * hop-spaced frame, takes its power spectrum with a real FFT, sums that through the banded filter
 * rows and stores the normalised log of each band. Only read-only state is shared between calls.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "platform/dsp/FFT.h"
#include "platform/dsp/VectorOps.h"

namespace tessaro {

namespace {

// The HTK mel scale and its inverse; the pair round-trips up to float rounding.
float htkHzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float htkMelToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// Splits the band-major flat bank into one vector per band, the shape BandedRows is built from;
// flat must hold rows * width values.
std::vector<std::vector<float>> filterRowsOf(const std::vector<float>& flat, int rows, int width) {
    std::vector<std::vector<float>> out(static_cast<size_t>(rows));
    for (int b = 0; b < rows; ++b) {
        const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(b) * width;
        out[static_cast<size_t>(b)].assign(begin, begin + width);
    }
    return out;
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
    if (nFFT <= 0 || hopLength <= 0 || winLength <= 0 || winLength > nFFT || nMels <= 0 || filterSampleRate <= 0) {
        throw std::invalid_argument("StyleTTS2MelExtractor needs positive sizes and a window no longer than nFFT");
    }
    window_ = hannWindowPadded(winLength, nFFT);
    const float sampleRate = static_cast<float>(filterSampleRate);
    melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, sampleRate, 0.0f, sampleRate / 2.0f);
    bands_ = platform::dsp::BandedRows(filterRowsOf(melFilterbankFlat_, nMels, nFreqBins_));
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<size_t>(nFFT), 0.0f);
    // Dividing by winLength rather than winLength - 1 makes the Hann window periodic; with nFFT
    // 2048 and winLength 1200 it fills indices 424 to 1623, with zeros on both sides.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        window[static_cast<size_t>(offset + i)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / winLength)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = htkHzToMel(fMin);
    const float melMax = htkHzToMel(fMax);
    // These are nMels + 2 edges equally spaced in mel and turned back to Hz; band b rises from
    // edge b to its peak at edge b + 1 and falls to zero at edge b + 2.
    std::vector<float> points(static_cast<size_t>(nMels) + 2);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = htkMelToHz(melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1));
    }
    std::vector<float> bank(static_cast<size_t>(nMels) * static_cast<size_t>(bins), 0.0f);
    for (int b = 0; b < nMels; ++b) {
        const float lower = points[static_cast<size_t>(b)];
        const float centre = points[static_cast<size_t>(b) + 1];
        const float upper = points[static_cast<size_t>(b) + 2];
        for (int j = 0; j < bins; ++j) {
            // Bin j lies at j * sampleRate / nFFT Hz, about 11.7 Hz apart for 24000 and 2048; bins
            // outside the band keep weight 0.
            const float f = static_cast<float>(j) * sampleRate / static_cast<float>(nFFT);
            if (f < lower || f > upper) continue;
            float weight = 0.0f;
            if (f <= centre) {
                // When two edges coincide, the division would be by zero, so that flat side gets
                // weight 0.
                weight = centre > lower ? (f - lower) / (centre - lower) : 0.0f;
            } else {
                weight = upper > centre ? (upper - f) / (upper - centre) : 0.0f;
            }
            bank[static_cast<size_t>(b) * static_cast<size_t>(bins) + static_cast<size_t>(j)] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, int pad) {
    if (pad <= 0) return {audio.begin(), audio.end()};
    const size_t p = static_cast<size_t>(pad);
    // Empty audio pads to 2 * pad zeros, which for an even nFFT is exactly one frame.
    if (audio.empty()) return std::vector<float>(2 * p, 0.0f);
    const size_t n = audio.size();
    std::vector<float> padded;
    padded.reserve(n + 2 * p);
    // The reflection leaves out the edge sample itself: for a0..a4 and pad 2 the result is a2 a1
    // a0 a1 a2 a3 a4 a3 a2.
    for (size_t k = p; k >= 1; --k) padded.push_back(audio[std::min(n - 1, k)]);
    padded.insert(padded.end(), audio.begin(), audio.end());
    for (size_t k = 2; k < p + 2; ++k) padded.push_back(audio[n >= k ? n - k : 0]);
    return padded;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    const size_t n = static_cast<size_t>(nFFT_);
    // Only an odd nFFT with empty audio leaves fewer than nFFT samples, and then the result is
    // empty.
    if (padded.size() < n) return {};
    // With an even nFFT this gives audioLength / hopLength + 1 frames, so 24000 samples at hop 300
    // give 81.
    const size_t frames = (padded.size() - n) / static_cast<size_t>(hopLength_) + 1;
    const size_t bins = static_cast<size_t>(nFreqBins_);
    const size_t mels = static_cast<size_t>(nMels_);

    // A setup keeps scratch memory, so each call has its own and calls may overlap.
    platform::dsp::RealFFT fft(n);
    std::vector<float> frame(n), real(bins), imag(bins), power(bins), bandSums(mels);
    Result result{std::vector<float>(mels * frames), static_cast<int>(frames)};
    for (size_t t = 0; t < frames; ++t) {
        platform::dsp::multiply(padded.data() + t * static_cast<size_t>(hopLength_), window_.data(), frame.data(), n);
        fft.forward(frame.data(), real.data(), imag.data());
        platform::dsp::squaredMagnitude(real.data(), imag.data(), power.data(), bins);
        bands_.multiply(power.data(), bandSums.data());
        for (size_t b = 0; b < mels; ++b) {
            // logEps_ keeps the log finite for a silent band. Values are stored band-major, so
            // each band's frames sit next to each other.
            result.mel[b * frames + t] = (std::log(logEps_ + bandSums[b]) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace tessaro
