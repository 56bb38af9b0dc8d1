#pragma once

#include <vector>

namespace tessaro {

// The Qwen3 front end: 16 kHz mono samples to 128 log-mel rows with the per-utterance
// normalisation log10, floor 8 below the maximum, then (x + 4) / 4. Periodic 400-point Hann
// window, hop 160, frames start at sample 0 with no padding in front (the last ones run past
// the end, zero-filled), HTK mel scale with Slaney area normalisation. Not safe for concurrent
// calls: the scratch buffers are shared.
class WhisperMelSpectrogram {
public:
    WhisperMelSpectrogram();

    // 128 rows (mel bin, lowest first) of T = samples / 160 frames each; no rows at all for
    // fewer than 160 samples.
    std::vector<std::vector<float>> compute(const std::vector<float>& audio);

    const int nFFT = 400;
    const int hopLength = 160;
    const int nMels = 128;
    const int sampleRate = 16000;

    // 128 x 201, row-major by mel bin.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    static constexpr int frequencyBins = 201;

    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    std::vector<float> dftCos_;  // 201 x 400, row-major by frequency bin
    std::vector<float> dftSin_;
    std::vector<float> windowedFrame_;
    std::vector<float> realPart_;
    std::vector<float> imagPart_;
    std::vector<float> powerSpec_;
    std::vector<float> melFrame_;
};

}  // namespace tessaro
