#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/dsp/BandedRows.h"

namespace platform::dsp {
class RealFFT;
}

namespace tessaro {

// Log-mel front end: pre-emphasis with a carried sample, Hann window, DFT power spectrum, Slaney
// mel filterbank with area normalization, natural logarithm with a floor. The flat entry points
// reuse scratch buffers, so one instance serves one call at a time (callers serialize);
// compute() touches no shared state.
class AudioMelSpectrogram final {
public:
    enum class LogFloorMode {
        additive,  // ln(mel + floor)
        clamped,   // ln(max(mel, floor))
    };
    enum class PaddingMode {
        center,     // nFFT / 2 zeros before and after the audio
        prePadded,  // no padding: the caller has padded already
    };

    // Frames of `numFrames` (a multiple of padTo) of which the first `melLength` are computed; the
    // rest are 0. Layout depends on the entry point.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };
    // mel[0][m][t]: one batch element of nMels rows over time.
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    // Throws std::invalid_argument for a configuration it cannot compute: sampleRate or nFFT below
    // 1, hopLength below 1, winLength negative or above nFFT, nMels negative. padTo below 2 means 1.
    explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                                 int winLength = 400, float preemph = 0.97f, int padTo = 1,
                                 float logFloor = 5.9604645e-8f, LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Centre-padded, always pre-emphasized; mel-major: value (m, t) at m * numFrames + t.
    // `lastAudioSample` is the raw sample that preceded `audio` (0 at a stream's start).
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major: value (t, m) at t * nMels + m. With expectedFrameCount, exactly that many frames
    // are computed (beyond the audio from zeros). A preemph of 0 copies the audio unchanged.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    // No padding and no pre-emphasis; the window starts at each frame's first sample.
    NestedResult compute(std::span<const float> audio) const;

    const std::vector<std::vector<float>>& getFilterbank() const noexcept { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }

    // Divisor length (periodic) or length - 1 (symmetric); a symmetric window of length 1 is [1].
    static std::vector<float> createHannWindow(int length, bool periodic);
    // nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

    int sampleRate() const noexcept { return sampleRate_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }
    int nMels() const noexcept { return nMels_; }
    int padTo() const noexcept { return padTo_; }
    float fMin() const noexcept { return fMin_; }
    float fMax() const noexcept { return fMax_; }
    float preemph() const noexcept { return preemph_; }
    float logFloor() const noexcept { return logFloor_; }
    LogFloorMode logFloorMode() const noexcept { return logFloorMode_; }
    bool windowPeriodic() const noexcept { return windowPeriodic_; }

private:
    enum class Layout { melMajor, frameMajor };
    // Frames 0 ... frameCount - 1 of the working signal: `audio` behind `padding` zeros on both
    // sides, pre-emphasized with `lastAudioSample` when isEmphasized. Read in place, frame by frame.
    FlatResult frames(std::span<const float> audio, float lastAudioSample, int64_t padding, bool isEmphasized,
                      int frameCount, Layout layout);
    // The window's span of frame_ from the working signal whose first audio sample is at
    // `audioStart` (negative: in the leading padding).
    void fillFrame(std::span<const float> audio, float lastAudioSample, int64_t audioStart, bool isEmphasized);
    // The power spectrum of `frame_` into powerSpec_.
    void computePowerSpectrumInPlace();
    // mel[m] = sum over the non-zero run of row m of weight * power, in bin order.
    void applyMelFilterbank(const float* power, float* mel) const;
    float logOf(float mel) const;
    int paddedFrameCount(int frameCount) const;
    FlatResult emptyResult() const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    // The filterbank's non-zero runs, for the per-frame sums.
    platform::dsp::BandedRows melRows_;
    std::unique_ptr<platform::dsp::RealFFT> fft_;
    std::vector<float> realOut_;
    std::vector<float> imagOut_;
    std::vector<float> powerSpec_;
    // nFFT samples; only the window's span [windowOffset, windowOffset + winLength) is ever
    // written, the rest stays 0.
    std::vector<float> frame_;
    std::vector<float> melFrame_;
};

}  // namespace tessaro
