#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dsp/BandedRows.h"

namespace platform::dsp {
class RealFFT;
}

namespace tessaro {

// The Cohere front end: mono samples to log-mel rows (one per band, one value per hop), each band
// normalised over the frames the audio really covers. Pre-emphasis, zero padding of nFFT / 2 on
// both sides, a symmetric Hann window centred in the FFT frame, |X_k|^magPower of the unscaled
// DFT, a Slaney filterbank with area normalisation, ln(logZeroGuard + value). Immutable after
// construction; any thread may call it.
class CohereMelSpectrogram {
public:
    struct Config {
        int64_t sampleRate;
        int64_t winLength;  // at least 2
        int64_t hopLength;  // at least 1
        int64_t nMels;      // 0 or more
        float fMin;
        float fMax;
        float preemph;  // 0 switches pre-emphasis off
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        // nMels rows of T = samples / hop + 1 frames.
        std::vector<std::vector<float>> mel;
        // Leading frames that come from real samples: samples / hop. Frames from here on are 0.
        int64_t validFrames = 0;
    };

    // Throws CohereAsrError (invalidInput) for winLength below 2, hopLength below 1 or nMels below 0.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept;
    CohereMelSpectrogram& operator=(CohereMelSpectrogram&&) noexcept;

    const Config& config() const { return config_; }
    // The smallest power of two that holds the window.
    int64_t nFFT() const { return nFFT_; }
    // nFFT values: the Hann window centred among zeros.
    const std::vector<float>& paddedWindow() const { return window_; }
    // nMels rows of nFFT / 2 + 1 weights.
    const std::vector<std::vector<float>>& filterbank() const { return filterbank_; }

    Output compute(const std::vector<float>& audio) const;
    // max(count, 0) / hopLength, the count compute() reports.
    int64_t validFrameCount(int64_t sampleCount) const;

    // The rows cut or zero-extended to fixedFrames (the first row's length decides), and the valid
    // count limited to it. No rows give featureLength 0. Throws CohereAsrError (invalidInput) for a
    // negative fixedFrames.
    static std::pair<std::vector<std::vector<float>>, int64_t> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                             int64_t validFrames,
                                                                             int64_t fixedFrames);

private:
    Config config_;
    int64_t nFFT_ = 0;
    std::vector<float> window_;
    std::vector<std::vector<float>> filterbank_;
    // Each band's non-zero weights, so a frame's sums skip the bins outside the band.
    platform::dsp::BandedRows bandRows_;
    // The transform keeps scratch memory: one frame at a time.
    std::unique_ptr<std::mutex> fftMutex_;
    std::unique_ptr<platform::dsp::RealFFT> fft_;
};

}  // namespace tessaro
