/*
 * Turns 16 kHz samples into normalised log-mel rows. The constructor precomputes the Hann window,
 * a triangular mel filterbank, and cosine and sine tables. compute() then takes a plain
 * matrix-vector DFT of each windowed frame, maps its power onto the mel filters, and takes log10.
 * Last, it floors the whole result against its own maximum. compute() writes into shared scratch
 * vectors, so each call needs the object to itself.
 */
#include "speech/ASR/Qwen3/WhisperMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/Blas.h"
#include "platform/dsp/VectorMath.h"
#include "platform/dsp/VectorOps.h"

namespace tessaro {

namespace {

// The mel scale uses log10 with the constants 2595 and 700, matching the HTK scale the header
// names.
double whisperHertzToMel(double hertz) { return 2595.0 * std::log10(1.0 + hertz / 700.0); }
double whisperMelToHertz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<float> createWhisperMelFilterbank(int nFFT, int nMels, int sampleRate, double fMin, double fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<double> binHertz(static_cast<size_t>(bins));
    // Bin j sits at sampleRate·j/nFFT Hz: bin 1 is at 40 Hz and bin 200 at 8000 Hz.
    for (int j = 0; j < bins; ++j) binHertz[static_cast<size_t>(j)] = static_cast<double>(sampleRate) * j / nFFT;
    const double melMin = whisperHertzToMel(fMin);
    const double melMax = whisperHertzToMel(fMax);
    // nMels + 2 edges, evenly spaced in mels from fMin to fMax, give each filter a low edge, a
    // centre and a high edge, shared with its neighbours.
    std::vector<double> edges(static_cast<size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        edges[static_cast<size_t>(i)] = whisperMelToHertz(melMin + (melMax - melMin) * i / (nMels + 1));
    }
    std::vector<float> filterbank(static_cast<size_t>(nMels * bins), 0.0f);
    for (int i = 0; i < nMels; ++i) {
        const double lowEdge = edges[static_cast<size_t>(i)];
        const double center = edges[static_cast<size_t>(i + 1)];
        const double highEdge = edges[static_cast<size_t>(i + 2)];
        // Scaling by 2 / (high − low) gives every triangle the same area, so wide high-frequency
        // filters do not outweigh narrow low ones.
        const double area = 2.0 / (highEdge - lowEdge);
        for (int j = 0; j < bins; ++j) {
            const double f = binHertz[static_cast<size_t>(j)];
            const double lower = (f - lowEdge) / (center - lowEdge);
            const double upper = (highEdge - f) / (highEdge - center);
            // The weight rises from 0 at the low edge to 1 at the centre and falls back to 0 at
            // the high edge. Bins outside the triangle get a negative value here, clamped to 0.
            const double weight = std::max(0.0, std::min(lower, upper));
            filterbank[static_cast<size_t>(i * bins + j)] = static_cast<float>(weight * area);
        }
    }
    return filterbank;
}

}  // namespace

// These initialisers read nFFT, nMels and sampleRate, which works only because those members are
// declared before the vectors.
WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(static_cast<size_t>(nFFT)),
      melFilterbankFlat_(createWhisperMelFilterbank(nFFT, nMels, sampleRate, 0.0, 8000.0)),
      dftCos_(static_cast<size_t>(frequencyBins * nFFT)),
      dftSin_(static_cast<size_t>(frequencyBins * nFFT)),
      windowedFrame_(static_cast<size_t>(nFFT)),
      realPart_(frequencyBins),
      imagPart_(frequencyBins),
      powerSpec_(frequencyBins),
      melFrame_(static_cast<size_t>(nMels)) {
    for (int n = 0; n < nFFT; ++n) {
        // The window divides by nFFT, not nFFT − 1, which makes it periodic.
        hannWindow_[static_cast<size_t>(n)] =
            0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / static_cast<float>(nFFT)));
    }
    const float step = -0.015707964f;  // −2π / 400 in single precision
    for (int k = 0; k < frequencyBins; ++k) {
        for (int n = 0; n < nFFT; ++n) {
            // k·step is formed first and then multiplied by n, all in float; changing this order
            // changes the rounding of every table entry.
            const float angle = (static_cast<float>(k) * step) * static_cast<float>(n);
            dftCos_[static_cast<size_t>(k * nFFT + n)] = std::cos(angle);
            dftSin_[static_cast<size_t>(k * nFFT + n)] = std::sin(angle);
        }
    }
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) {
    namespace dsp = platform::dsp;
    const size_t sampleCount = audio.size();
    if (sampleCount < static_cast<size_t>(hopLength)) return {};
    // 16000 samples give 100 frames. The last one starts at 15840, has 160 real samples and 240
    // zeros, and every frame start lies inside the audio.
    const size_t frameCount = sampleCount / static_cast<size_t>(hopLength);
    std::vector<std::vector<float>> rows(static_cast<size_t>(nMels), std::vector<float>(frameCount, 0.0f));
    const size_t windowLength = static_cast<size_t>(nFFT);
    const size_t melCount = static_cast<size_t>(nMels);

    for (size_t t = 0; t < frameCount; ++t) {
        const size_t start = t * static_cast<size_t>(hopLength);
        const size_t available = std::min(windowLength, sampleCount - start);
        dsp::multiply(audio.data() + start, hannWindow_.data(), windowedFrame_.data(), available);
        dsp::clear(windowedFrame_.data() + available, windowLength - available);
        // Both rows use the same sign convention, so the squared magnitude is the power spectrum
        // whatever the sine's sign.
        dsp::gemv(dftCos_.data(), frequencyBins, windowLength, windowedFrame_.data(), realPart_.data());
        dsp::gemv(dftSin_.data(), frequencyBins, windowLength, windowedFrame_.data(), imagPart_.data());
        dsp::squaredMagnitude(realPart_.data(), imagPart_.data(), powerSpec_.data(), frequencyBins);
        dsp::gemv(melFilterbankFlat_.data(), melCount, frequencyBins, powerSpec_.data(), melFrame_.data());
        // Clipping at 1e-10 makes silent bins give log10 = −10 rather than −infinity.
        dsp::clip(melFrame_.data(), 1e-10f, std::numeric_limits<float>::max(), melFrame_.data(), melCount);
        dsp::log10(melFrame_.data(), melFrame_.data(), melCount);
        for (size_t m = 0; m < melCount; ++m) rows[m][t] = melFrame_[m];
    }

    float globalMax = -std::numeric_limits<float>::infinity();
    for (const auto& row : rows) globalMax = std::max(globalMax, dsp::maxWithIndex(row.data(), row.size()).value);
    // A maximum of 2 gives a floor of −6, so every output lies between (−6 + 4) / 4 = −0.5 and (2
    // + 4) / 4 = 1.5.
    const float floor = globalMax - 8.0f;
    for (auto& row : rows) {
        for (float& value : row) value = (std::max(value, floor) + 4.0f) / 4.0f;
    }
    return rows;
}

}  // namespace tessaro
