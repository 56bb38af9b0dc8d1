/*
 * Turns mono audio into per-band log-mel rows for the recognizer. The constructor checks the
 * settings and sizes the FFT to the next power of two that holds the window. It centres a Hann
 * window in that length and builds the Slaney filterbank plus a banded copy used for the per-frame
 * sums. compute() pads and pre-emphasises the audio, runs one windowed transform per hop under a
 * mutex shared by all callers of the instance, and then normalises each band over its valid
 * frames. padOrTruncate fits the rows to a fixed frame count.
 */
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "platform/dsp/FFT.h"
#include "platform/dsp/VectorOps.h"
#include "speech/ASR/Cohere/CohereAsrError.h"

namespace tessaro {

namespace {

// Slaney mel scale in single precision: linear below 1000 Hz, logarithmic above.
constexpr float cohereLinearHzPerMel = 200.0f / 3.0f;
constexpr float cohereLogStartHz = 1000.0f;
constexpr float cohereLogStartMel = 15.0f;

float cohereLogStepPerMel() {
    // ln(6.4) / 27: the 27 mel steps above mel 15 span 1000 Hz to 6400 Hz, so each mel multiplies
    // the frequency by 6.4^(1/27).
    static const float step = std::log(6.4f) / 27.0f;
    return step;
}

float cohereHzToMel(float hz) {
    // Example: 500 Hz gives 7.5 mel. 1000 Hz gives exactly 15 on either branch, so the scale is
    // continuous at the switch.
    if (hz < cohereLogStartHz) return hz / cohereLinearHzPerMel;
    return cohereLogStartMel + std::log(hz / cohereLogStartHz) / cohereLogStepPerMel();
}

float cohereMelToHz(float mel) {
    if (mel < cohereLogStartMel) return mel * cohereLinearHzPerMel;
    return cohereLogStartHz * std::exp((mel - cohereLogStartMel) * cohereLogStepPerMel());
}

void requireCohereMelSetting(bool holds, const char* field, int64_t value, const char* allowed) {
    if (!holds) {
        throw CohereAsrError::invalidInput(std::string("mel ") + field + " " + std::to_string(value) + " (allowed: " +
                                           allowed + ")");
    }
}

int64_t cohereFftSize(int64_t winLength) {
    // A window of 0 or 1 gives size 1, but the constructor rejects those first. Otherwise this is
    // the first power of two not below winLength: 400 gives 512, and 512 stays 512.
    if (winLength < 2) return 1;
    int64_t size = 1;
    while (size < winLength) size *= 2;
    return size;
}

std::vector<std::vector<float>> cohereSlaneyFilterbank(int64_t sampleRate, int64_t nFFT, int64_t nMels, float fMin,
                                                       float fMax) {
    // Bin k sits at k * sampleRate / nFFT Hz. With 16000 and 512 the bins are 31.25 Hz apart, and
    // the last one (k = 256) is 8000 Hz.
    const auto bins = static_cast<size_t>(nFFT / 2 + 1);
    std::vector<float> binHz(bins);
    for (size_t k = 0; k < bins; ++k) {
        binHz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melMin = cohereHzToMel(fMin);
    const float melMax = cohereHzToMel(fMax);
    const auto bands = static_cast<size_t>(nMels);
    // nMels + 2 edges are spaced evenly in mel from fMin to fMax. Band m rises from edge m to edge
    // m + 1 and falls to edge m + 2.
    std::vector<float> points(bands + 2);
    for (size_t j = 0; j < points.size(); ++j) {
        points[j] = cohereMelToHz(melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> filterbank(bands, std::vector<float>(bins, 0.0f));
    for (size_t m = 0; m < bands; ++m) {
        const float lower = points[m];
        const float centre = points[m + 1];
        const float upper = points[m + 2];
        const float width = upper - lower;
        // Coinciding edges would divide by zero and turn the band's zero weights into NaN.
        const float area = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (size_t k = 0; k < bins; ++k) {
            const float f = binHz[k];
            if (f < lower || f > upper) continue;
            // A bin on the lower or upper edge gets weight 0, and a bin on the centre gets 1. The
            // 1e-10 floor covers edges that coincide.
            const float weight = f <= centre ? (f - lower) / std::max(centre - lower, 1e-10f)
                                             : (upper - f) / std::max(upper - centre, 1e-10f);
            // A peak of 1 times 2 / width gives each triangle unit area over Hz, so a wide high
            // band and a narrow low band carry the same total weight.
            filterbank[m][k] = weight * area;
        }
    }
    return filterbank;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config), fftMutex_(std::make_unique<std::mutex>()) {
    // A shorter window leaves a one-point transform with no spectrum; a zero hop divides by zero.
    requireCohereMelSetting(config_.winLength >= 2, "winLength", config_.winLength, "2 or more");
    requireCohereMelSetting(config_.hopLength >= 1, "hopLength", config_.hopLength, "1 or more");
    requireCohereMelSetting(config_.nMels >= 0, "nMels", config_.nMels, "0 or more");
    nFFT_ = cohereFftSize(config_.winLength);

    window_.assign(static_cast<size_t>(nFFT_), 0.0f);
    // Centres the window: winLength 400 in nFFT 512 leaves 56 zeros before it and 56 after.
    const auto offset = static_cast<size_t>((nFFT_ - config_.winLength) / 2);
    // Dividing by winLength - 1 makes the window symmetric, with zeros at its first and last
    // sample.
    const auto denominator = static_cast<float>(config_.winLength - 1);
    for (int64_t n = 0; n < config_.winLength; ++n) {
        window_[offset + static_cast<size_t>(n)] =
            0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / denominator));
    }

    filterbank_ = cohereSlaneyFilterbank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    // Must follow the filterbank assignment, since the banded copy is built from filterbank_.
    bandRows_ = platform::dsp::BandedRows(filterbank_);
    try {
        // A failed transform setup is reported as CohereAsrError, like the setting checks above.
        fft_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT_));
    } catch (const std::exception&) {
        throw CohereAsrError::invalidInput("FFT setup failed for n=" + std::to_string(nFFT_));
    }
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;
// Moving is possible because the mutex is held by pointer. A moved-from instance has a null mutex
// and a null transform, so it must not call compute().
CohereMelSpectrogram::CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept = default;
CohereMelSpectrogram& CohereMelSpectrogram::operator=(CohereMelSpectrogram&&) noexcept = default;

int64_t CohereMelSpectrogram::validFrameCount(int64_t sampleCount) const {
    // Example: 16000 samples at hop 160 give 100 valid frames, one fewer than the 101 frames
    // compute() produces.
    return std::max<int64_t>(sampleCount, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
    const auto sampleCount = static_cast<int64_t>(audio.size());
    const auto fftSize = static_cast<size_t>(nFFT_);
    const size_t half = fftSize / 2;
    const auto hop = static_cast<size_t>(config_.hopLength);
    const auto bands = static_cast<size_t>(config_.nMels);
    const size_t bins = fftSize / 2 + 1;

    // Pre-emphasised samples with nFFT / 2 zeros on each side.
    std::vector<float> padded(audio.size() + 2 * half, 0.0f);
    float* signal = padded.data() + half;
    // With fewer than two samples, or preemph 0, the samples are copied unchanged.
    if (config_.preemph != 0.0f && audio.size() >= 2) {
        signal[0] = audio[0];
        for (size_t i = 1; i < audio.size(); ++i) signal[i] = audio[i] - config_.preemph * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), signal);
    }

    // The padding makes the count samples / hop + 1. For 16000 samples, nFFT 512 and hop 160 that
    // is (16000 + 512 - 512) / 160 + 1 = 101. Empty audio still yields one frame made only of
    // padding.
    const size_t frameCount = (audio.size() + 2 * half - fftSize) / hop + 1;
    Output output;
    output.mel.assign(bands, std::vector<float>(frameCount, 0.0f));
    std::vector<float> frame(fftSize);
    std::vector<float> real(bins);
    std::vector<float> imag(bins);
    std::vector<float> spectrum(bins);
    std::vector<float> bandSums(bands);
    // Only an exact power of 2 takes the squared-magnitude path. Any other exponent raises each
    // bin's magnitude with pow.
    const bool isPower = config_.magPower == 2.0f;
    {
        // One lock covers all frames of a call, so concurrent compute() calls on one instance run
        // their transforms one after another. Padding and normalisation run outside the lock.
        const std::lock_guard lock(*fftMutex_);
        for (size_t t = 0; t < frameCount; ++t) {
            // Frame t starts at padded offset t * hop, so its centre falls on audio sample t *
            // hop.
            platform::dsp::multiply(padded.data() + t * hop, window_.data(), frame.data(), fftSize);
            // The transform gives the unscaled DFT sum X_k.
            fft_->forward(frame.data(), real.data(), imag.data());
            if (isPower) {
                platform::dsp::squaredMagnitude(real.data(), imag.data(), spectrum.data(), bins);
            } else {
                for (size_t k = 0; k < bins; ++k) {
                    spectrum[k] = std::pow(std::sqrt(real[k] * real[k] + imag[k] * imag[k]), config_.magPower);
                }
            }
            bandRows_.multiply(spectrum.data(), bandSums.data());
            // logZeroGuard keeps the log finite for a silent band, whose sum is 0.
            for (size_t m = 0; m < bands; ++m) output.mel[m][t] = std::log(config_.logZeroGuard + bandSums[m]);
        }
    }

    // Padding frames from samples / hop on are left out of the statistics and zeroed below.
    const int64_t validFrames = std::min<int64_t>(validFrameCount(sampleCount), static_cast<int64_t>(frameCount));
    const auto valid = static_cast<size_t>(validFrames);
    for (auto& row : output.mel) {
        // With one valid frame that frame keeps its raw log-mel value. With none the whole row is
        // zeroed. Only with two or more is the row normalised, since the deviation divides by
        // valid - 1.
        if (valid > 1) {
            double sum = 0.0;
            for (size_t t = 0; t < valid; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0.0;
            for (size_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
            // This is the sample standard deviation, with n - 1 in the divisor.
            double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0.0;
            // cmvnEpsilon keeps a constant band from dividing by zero.
            const double divisor = deviation + static_cast<double>(config_.cmvnEpsilon);
            for (size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) / divisor);
        }
        // Frames from valid onward are set to 0, as Output::validFrames promises.
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(valid), row.end(), 0.0f);
    }
    output.validFrames = validFrames;
    return output;
}

std::pair<std::vector<std::vector<float>>, int64_t> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int64_t validFrames, int64_t fixedFrames) {
    if (fixedFrames < 0) throw CohereAsrError::invalidInput("fixedFrames " + std::to_string(fixedFrames) + " is negative");
    if (mel.empty()) return {std::move(mel), 0};
    const auto current = static_cast<int64_t>(mel.front().size());
    // Example: with fixedFrames 3500, 500 valid frames report 500 and 4000 valid frames report
    // 3500.
    const int64_t featureLength = std::min(fixedFrames, validFrames);
    const auto fixed = static_cast<size_t>(fixedFrames);
    // Only the first row's length is compared. Cutting trims each longer row, while extension adds
    // fixedFrames - current zeros to every row.
    if (current > fixedFrames) {
        for (auto& row : mel) {
            if (row.size() > fixed) row.resize(fixed);
        }
    } else if (current < fixedFrames) {
        const auto extra = static_cast<size_t>(fixedFrames - current);
        for (auto& row : mel) row.insert(row.end(), extra, 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace tessaro
