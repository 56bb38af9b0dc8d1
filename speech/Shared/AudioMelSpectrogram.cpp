/*
 * Computes log-mel spectrograms. Each frame is optionally pre-emphasized, Hann-windowed into an
 * nFFT buffer and turned into a power spectrum by a real FFT. The power is then weighted by
 * area-normalized triangular mel filters and logged against a floor. computeFlat and
 * computeFlatTransposed reuse the instance's scratch buffers through fillFrame and
 * computePowerSpectrumInPlace, so one instance must not run them concurrently. compute allocates
 * its own transform and buffers and is const. Flat results are padded with zero columns up to a
 * multiple of padTo_ frames.
 */
#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/dsp/FFT.h"
#include "platform/dsp/VectorOps.h"

namespace tessaro {

namespace {

// Slaney mel scale, in single precision as the models were trained with it.
constexpr float fSp = 200.0f / 3.0f;
constexpr float minLogHz = 1000.0f;
const float minLogMel = minLogHz / fSp;
const float logStep = std::log(6.4f) / 27.0f;

// Linear below 1000 Hz and logarithmic above it. For example, 500 Hz is 500 / fSp = 7.5 mel, and
// 1000 Hz gives minLogMel = 15 from either branch.
float hzToMel(float hz) { return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fSp; }

float melToHz(float mel) { return mel >= minLogMel ? minLogHz * std::exp((mel - minLogMel) * logStep) : fSp * mel; }

// The message names the field, its value and the allowed range, for example "AudioMelSpectrogram:
// nFFT = 0 (allowed: >= 1)".
void require(bool condition, const std::string& field, int value, const char* allowed) {
    if (!condition) {
        throw std::invalid_argument("AudioMelSpectrogram: " + field + " = " + std::to_string(value) +
                                    " (allowed: " + allowed + ")");
    }
}

// Power of split complex bins.
void powerOf(platform::dsp::RealFFT& fft, const float* frame, float* real, float* imag, float* power) {
    // The transform writes split real and imaginary arrays of binCount entries; power receives re²
    // + im² for each bin.
    fft.forward(frame, real, imag);
    platform::dsp::squaredMagnitude(real, imag, power, fft.binCount());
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
    // The checks run before the window, filterbank and FFT are built, so no buffer is sized from
    // an invalid value. A winLength of 0 is allowed and gives an empty window.
    require(sampleRate >= 1, "sampleRate", sampleRate, ">= 1");
    require(nFFT >= 1, "nFFT", nFFT, ">= 1");
    require(hopLength >= 1, "hopLength", hopLength, ">= 1");
    require(winLength >= 0 && winLength <= nFFT, "winLength", winLength, "0 ... nFFT");
    require(nMels >= 0, "nMels", nMels, ">= 0");

    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    // Each row is a triangle: only its run of non-zero bins is applied.
    melRows_ = platform::dsp::BandedRows(melFilterbank_);
    fft_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT_));
    const size_t bins = fft_->binCount();
    realOut_.assign(bins, 0.0f);
    imagOut_.assign(bins, 0.0f);
    powerSpec_.assign(bins, 0.0f);
    // Zeroed once here. fillFrame writes only the winLength_ entries starting at (nFFT_ -
    // winLength_) / 2, so the other entries are never written by it.
    frame_.assign(static_cast<size_t>(nFFT_), 0.0f);
    melFrame_.assign(static_cast<size_t>(nMels_), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    if (length == 1 && !periodic) return {1.0f};  // the symmetric divisor would be 0
    // Periodic divides by length, symmetric by length - 1. For length 4, the symmetric window is
    // about 0, 0.75, 0.75, 0 and the periodic one 0, 0.5, 1, 0.5.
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
    // There are nMels + 2 edges for nMels triangles, equally spaced in mel from fMin to fMax. Band
    // m spans edges m to m + 2 and peaks at edge m + 1.
    std::vector<float> edges(static_cast<size_t>(std::max(nMels, 0)) + 2);
    for (size_t i = 0; i < edges.size(); ++i) {
        edges[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    // One column per bin up to half the rate. nFFT 400 gives 201 bins, and bin k sits at
    // sampleRate * k / nFFT Hz, so bins are 40 Hz apart at 16000 Hz.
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
        // Gives each triangle the same area: a band 200 Hz wide peaks at 2 / 200 = 0.01.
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
    // With a floor of 1e-5, a silent bin gives log(1e-5) in either mode. A value of 1 gives
    // log(1.00001) in additive mode but log(1) when clamping.
    return logFloorMode_ == LogFloorMode::additive ? std::log(mel + logFloor_) : std::log(std::max(mel, logFloor_));
}

int AudioMelSpectrogram::paddedFrameCount(int frameCount) const {
    // Rounds up to a multiple of padTo_: 95 frames with padTo_ 16 give 96, and padTo_ 1 keeps the
    // count unchanged.
    return padTo_ * ((frameCount + padTo_ - 1) / padTo_);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
    // One all-zero column of nMels_ values, with 0 valid frames and a padded count of 1.
    return {std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    powerOf(*fft_, frame_.data(), realOut_.data(), imagOut_.data(), powerSpec_.data());
}

void AudioMelSpectrogram::applyMelFilterbank(const float* power, float* mel) const { melRows_.multiply(power, mel); }

void AudioMelSpectrogram::fillFrame(std::span<const float> audio, float lastAudioSample, int64_t audioStart,
                                    bool isEmphasized) {
    const auto n = static_cast<int64_t>(audio.size());
    const float* samples = audio.data();
    const float* window = hannWindow_.data();
    // Centres the window in the nFFT frame: nFFT 512 with winLength 400 starts writing at index
    // 56.
    float* out = frame_.data() + (nFFT_ - winLength_) / 2;
    const float coefficient = preemph_;
    // Requires audioStart >= 1, not 0, so the pre-emphasis can read the sample before the window
    // from the audio itself.
    if (audioStart >= 1 && audioStart + winLength_ <= n) {
        // Inside the audio: one vectorizable pass.
        const float* current = samples + audioStart;
        if (isEmphasized) {
            const float* previous = current - 1;
            for (int j = 0; j < winLength_; ++j) out[j] = (current[j] - coefficient * previous[j]) * window[j];
        } else {
            for (int j = 0; j < winLength_; ++j) out[j] = current[j] * window[j];
        }
        return;
    }
    // At the edges: padding zeros, and the first sample's pre-emphasis takes the carried one.
    for (int j = 0; j < winLength_; ++j) {
        const int64_t i = audioStart + j;
        float value = 0.0f;
        if (i >= 0 && i < n) {
            value = samples[i];
            // Sample 0 takes lastAudioSample as its predecessor. Positions outside the audio stay
            // zero and skip pre-emphasis.
            if (isEmphasized) value = value - coefficient * (i == 0 ? lastAudioSample : samples[i - 1]);
        }
        out[j] = value * window[j];
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::frames(std::span<const float> audio, float lastAudioSample,
                                                            int64_t padding, bool isEmphasized, int frameCount,
                                                            Layout layout) {
    const int total = paddedFrameCount(frameCount);
    const auto mels = static_cast<size_t>(nMels_);
    const auto totalFrames = static_cast<size_t>(total);
    FlatResult result{{}, frameCount, total};
    if (layout == Layout::melMajor) {
        // Rows of frames: each frame writes one column, so the rows exist up front.
        result.mel.resize(mels * totalFrames);
    } else {
        result.mel.reserve(mels * totalFrames);
    }
    const int64_t windowOffset = (nFFT_ - winLength_) / 2;  // centres the window in the frame
    for (int t = 0; t < frameCount; ++t) {
        // The window start for frame t is t * hop + offset - padding. With hop 160, offset 56 and
        // padding 256, t = 0 starts at -200, so the first 200 window samples are padding zeros.
        fillFrame(audio, lastAudioSample, static_cast<int64_t>(t) * hopLength_ + windowOffset - padding, isEmphasized);
        computePowerSpectrumInPlace();
        applyMelFilterbank(powerSpec_.data(), melFrame_.data());
        for (auto& value : melFrame_) value = logOf(value);
        if (layout == Layout::melMajor) {
            // Indexed, not offset from data(): with no mel bands the buffer is empty and data() null.
            const auto column = static_cast<size_t>(t);
            // Band m of frame t lands at m * totalFrames + t, so each band is one contiguous row
            // that includes its padding columns.
            for (size_t m = 0; m < mels; ++m) result.mel[m * totalFrames + column] = melFrame_[m];
        } else {
            result.mel.insert(result.mel.end(), melFrame_.begin(), melFrame_.end());
        }
    }
    // Padding frames are 0, not the logarithm of the floor.
    result.mel.resize(mels * totalFrames, 0.0f);
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t padding = nFFT_ / 2;
    // Centre padding adds nFFT / 2 on each side. For example, 16000 samples with nFFT 512,
    // winLength 400 and hop 160 give (16000 + 512 - 400) / 160 + 1 = 101 frames.
    const int64_t frameCount = (n + 2 * padding - winLength_) / hopLength_ + 1;
    // Empty audio returns the one-column zero result, even though the padding alone would give a
    // positive frame count.
    if (frameCount <= 0 || audio.empty()) return emptyResult();
    return frames(audio, lastAudioSample, padding, true, static_cast<int>(frameCount), Layout::melMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const auto n = static_cast<int64_t>(audio.size());
    // Centre mode counts frames as computeFlat does. The other mode uses no padding and counts
    // only whole nFFT spans, never fewer than 0.
    const int64_t naturalCount = paddingMode == PaddingMode::center
                                     ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
                                     : std::max<int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    // A caller's count overrides the natural one; frames that reach past the audio read zeros
    // through fillFrame.
    const int64_t frameCount = expectedFrameCount ? *expectedFrameCount : naturalCount;
    if (frameCount <= 0 || audio.empty()) return emptyResult();

    const int64_t padding = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    // A coefficient of 0 takes the audio as it is (lastAudioSample unused).
    return frames(audio, lastAudioSample, padding, preemph_ != 0.0f, static_cast<int>(frameCount),
                  Layout::frameMajor);
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    // No padding here: frames start at t * hop and must fit a full window, so 1000 samples with
    // winLength 400 and hop 160 give (600 / 160) + 1 = 4 frames.
    const int64_t frameCount = (n - winLength_) / hopLength_ + 1;
    if (frameCount <= 0) return {};

    // A transform and buffers of its own keep this entry point free of shared state.
    platform::dsp::RealFFT fft(static_cast<size_t>(nFFT_));
    const auto mels = static_cast<size_t>(nMels_);
    NestedResult result;
    result.mel.assign(1, std::vector<std::vector<float>>(mels, std::vector<float>(static_cast<size_t>(frameCount))));
    result.melLength = static_cast<int>(frameCount);
    std::vector<float> buffer(static_cast<size_t>(nFFT_));
    std::vector<float> real(fft.binCount());
    std::vector<float> imag(fft.binCount());
    std::vector<float> power(fft.binCount());
    std::vector<float> mel(mels);
    for (int64_t t = 0; t < frameCount; ++t) {
        // Cleared for each frame, because the window starts at index 0 rather than centred, and no
        // pre-emphasis is applied, unlike fillFrame.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const int64_t start = t * hopLength_;
        for (int64_t j = 0; j < winLength_ && start + j < n; ++j) {
            buffer[static_cast<size_t>(j)] =
                audio[static_cast<size_t>(start + j)] * hannWindow_[static_cast<size_t>(j)];
        }
        powerOf(fft, buffer.data(), real.data(), imag.data(), power.data());
        applyMelFilterbank(power.data(), mel.data());
        for (size_t m = 0; m < mels; ++m) result.mel[0][m][static_cast<size_t>(t)] = logOf(mel[m]);
    }
    return result;
}

}  // namespace tessaro
