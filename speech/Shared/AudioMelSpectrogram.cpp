#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/dsp/Blas.h"
#include "platform/dsp/FFT.h"
#include "platform/dsp/VectorOps.h"

namespace tessaro {

namespace {

// Slaney mel scale, in single precision as the models were trained with it.
constexpr float fSp = 200.0f / 3.0f;
constexpr float minLogHz = 1000.0f;
const float minLogMel = minLogHz / fSp;
const float logStep = std::log(6.4f) / 27.0f;

float hzToMel(float hz) { return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fSp; }

float melToHz(float mel) { return mel >= minLogMel ? minLogHz * std::exp((mel - minLogMel) * logStep) : fSp * mel; }

void require(bool condition, const std::string& field, int value, const char* allowed) {
    if (!condition) {
        throw std::invalid_argument("AudioMelSpectrogram: " + field + " = " + std::to_string(value) +
                                    " (allowed: " + allowed + ")");
    }
}

// Power spectrum of one nFFT frame with a transform of its own.
std::vector<float> powerSpectrum(platform::dsp::RealFFT& fft, const std::vector<float>& frame) {
    const size_t bins = fft.binCount();
    std::vector<float> input(fft.length(), 0.0f);
    std::copy_n(frame.begin(), std::min(frame.size(), input.size()), input.begin());
    std::vector<float> real(bins);
    std::vector<float> imag(bins);
    fft.forward(input.data(), real.data(), imag.data());
    std::vector<float> power(bins);
    platform::dsp::squaredMagnitude(real.data(), imag.data(), power.data(), bins);
    return power;
}

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
    require(sampleRate >= 1, "sampleRate", sampleRate, ">= 1");
    require(nFFT >= 1, "nFFT", nFFT, ">= 1");
    require(hopLength >= 1, "hopLength", hopLength, ">= 1");
    require(winLength >= 0 && winLength <= nFFT, "winLength", winLength, "0 ... nFFT");
    require(nMels >= 0, "nMels", nMels, ">= 0");

    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    fft_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT_));
    const size_t bins = fft_->binCount();
    realOut_.assign(bins, 0.0f);
    imagOut_.assign(bins, 0.0f);
    powerSpec_.assign(bins, 0.0f);
    frame_.assign(static_cast<size_t>(nFFT_), 0.0f);
    melFrame_.assign(static_cast<size_t>(nMels_), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    if (length == 1 && !periodic) return {1.0f};  // the symmetric divisor would be 0
    const float divisor = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<size_t>(length));
    for (int n = 0; n < length; ++n) {
        // 6.283185 exactly as written, not the float nearest 2 pi, to match the trained models.
        window[static_cast<size_t>(n)] = 0.5f * (1.0f - std::cos(static_cast<float>(n) * 6.283185f / divisor));
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<size_t>(std::max(nMels, 0)) + 2);
    for (size_t i = 0; i < edges.size(); ++i) {
        edges[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    const size_t bins = static_cast<size_t>(nFFT / 2 + 1);
    std::vector<float> binHz(bins);
    for (size_t k = 0; k < bins; ++k) {
        binHz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> filterbank(static_cast<size_t>(std::max(nMels, 0)), std::vector<float>(bins, 0.0f));
    for (size_t m = 0; m < filterbank.size(); ++m) {
        const float lo = edges[m];
        const float centre = edges[m + 1];
        const float hi = edges[m + 2];
        const float scale = 2.0f / (hi - lo);  // Slaney area normalization
        for (size_t k = 0; k < bins; ++k) {
            const float f = binHz[k];
            float weight = 0.0f;
            if (lo <= f && f < centre) {
                weight = scale * (f - lo) / (centre - lo);
            } else if (centre <= f && f <= hi) {
                // A band whose upper half has no width still gives its centre bin the full weight.
                weight = hi > centre ? scale * (hi - f) / (hi - centre) : scale;
            }
            filterbank[m][k] = weight;
        }
    }
    return filterbank;
}

float AudioMelSpectrogram::logOf(float mel) const {
    return logFloorMode_ == LogFloorMode::additive ? std::log(mel + logFloor_) : std::log(std::max(mel, logFloor_));
}

int AudioMelSpectrogram::paddedFrameCount(int frameCount) const {
    return padTo_ * ((frameCount + padTo_ - 1) / padTo_);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
    return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    fft_->forward(frame_.data(), realOut_.data(), imagOut_.data());
    platform::dsp::squaredMagnitude(realOut_.data(), imagOut_.data(), powerSpec_.data(), powerSpec_.size());
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::frames(const std::vector<float>& signal, int frameCount,
                                                            Layout layout) {
    const int total = paddedFrameCount(frameCount);
    const auto mels = static_cast<size_t>(nMels_);
    const auto bins = powerSpec_.size();
    FlatResult result{std::vector<float>(mels * static_cast<size_t>(total), 0.0f), frameCount, total};
    const int64_t offset = (nFFT_ - winLength_) / 2;  // centres the window in the frame
    const auto length = static_cast<int64_t>(signal.size());
    for (int t = 0; t < frameCount; ++t) {
        platform::dsp::clear(frame_.data(), frame_.size());
        const int64_t start = static_cast<int64_t>(t) * hopLength_ + offset;
        const int64_t count = std::min<int64_t>(length - start, winLength_);
        if (count > 0) {
            platform::dsp::multiply(signal.data() + start, hannWindow_.data(), frame_.data() + offset,
                                    static_cast<size_t>(count));
        }
        computePowerSpectrumInPlace();
        platform::dsp::gemv(melFilterbankFlat_.data(), mels, bins, powerSpec_.data(), melFrame_.data());
        for (size_t m = 0; m < mels; ++m) {
            const size_t index = layout == Layout::melMajor ? m * static_cast<size_t>(total) + static_cast<size_t>(t)
                                                            : static_cast<size_t>(t) * mels + m;
            result.mel[index] = logOf(melFrame_[m]);
        }
    }
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t padding = nFFT_ / 2;
    const int64_t length = n + 2 * padding;
    const int64_t frameCount = (length - winLength_) / hopLength_ + 1;
    if (frameCount <= 0 || audio.empty()) return emptyResult();

    std::vector<float> signal(static_cast<size_t>(length), padValue_);
    signal[static_cast<size_t>(padding)] = audio[0] - preemph_ * lastAudioSample;
    for (size_t i = 1; i < audio.size(); ++i)
        signal[static_cast<size_t>(padding) + i] = audio[i] - preemph_ * audio[i - 1];
    return frames(signal, static_cast<int>(frameCount), Layout::melMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t naturalCount = paddingMode == PaddingMode::center
                                     ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
                                     : std::max<int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    const int64_t frameCount = expectedFrameCount ? *expectedFrameCount : naturalCount;
    if (frameCount <= 0 || audio.empty()) return emptyResult();

    const int64_t padding = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    std::vector<float> signal(static_cast<size_t>(n + 2 * padding), padValue_);
    float* out = signal.data() + padding;
    if (preemph_ != 0.0f) {
        out[0] = audio[0] - preemph_ * lastAudioSample;
        for (size_t i = 1; i < audio.size(); ++i) out[i] = audio[i] - preemph_ * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), out);
    }
    return frames(signal, static_cast<int>(frameCount), Layout::frameMajor);
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t frameCount = (n - winLength_) / hopLength_ + 1;
    if (frameCount <= 0) return {};

    // A transform of its own keeps this entry point free of shared state.
    platform::dsp::RealFFT fft(static_cast<size_t>(nFFT_));
    const auto mels = static_cast<size_t>(nMels_);
    NestedResult result;
    result.mel.assign(1, std::vector<std::vector<float>>(mels, std::vector<float>(static_cast<size_t>(frameCount))));
    result.melLength = static_cast<int>(frameCount);
    std::vector<float> buffer(static_cast<size_t>(nFFT_));
    for (int64_t t = 0; t < frameCount; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const int64_t start = t * hopLength_;
        for (int64_t j = 0; j < winLength_ && start + j < n; ++j) {
            buffer[static_cast<size_t>(j)] =
                audio[static_cast<size_t>(start + j)] * hannWindow_[static_cast<size_t>(j)];
        }
        const auto power = powerSpectrum(fft, buffer);
        for (size_t m = 0; m < mels; ++m) {
            const auto& row = melFilterbank_[m];
            float sum = 0.0f;
            for (size_t k = 0; k < std::min(row.size(), power.size()); ++k) sum += row[k] * power[k];
            result.mel[0][m][static_cast<size_t>(t)] = logOf(sum);
        }
    }
    return result;
}

}  // namespace tessaro
