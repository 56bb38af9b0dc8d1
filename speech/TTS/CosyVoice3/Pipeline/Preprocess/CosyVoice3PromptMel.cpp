/*
 * Turns prompt audio into a log-mel spectrogram. The constructor builds a periodic Hann window,
 * copies the mel filterbank into one flat band-major matrix and creates a real FFT of length nFFT.
 * compute() reflect-pads the audio by padLength on each side and windows each hop-spaced frame. It
 * then takes bin magnitudes, weights them into the mel bands and takes a clamped log. All frames
 * and calls share the member scratch buffers. trimToTokenRatio is static and uses none of that
 * state.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptMel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <string>

#include "platform/dsp/FFT.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(static_cast<size_t>(winSize)),
      melBasis_(static_cast<size_t>(numMels * numFreqBins)),
      frameBuf_(static_cast<size_t>(nFFT)),
      realOut_(static_cast<size_t>(numFreqBins)),
      imagOut_(static_cast<size_t>(numFreqBins)),
      magnitude_(static_cast<size_t>(numFreqBins)) {
    for (int64_t i = 0; i < winSize; ++i) {
        // Periodic Hann: dividing by winSize rather than winSize - 1 makes sample 0 exactly 0 and
        // sample 960 exactly 1, since cos(pi) = -1.
        hannWindow_[static_cast<size_t>(i)] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(winSize))));
    }
    // The Slaney mel scale and area normalisation, in single precision.
    const auto bands = AudioMelSpectrogram::createMelFilterbank(static_cast<int>(nFFT), static_cast<int>(numMels),
                                                                static_cast<int>(sampleRate), fMin, fMax);
    // Band b fills melBasis_[b * 961, (b + 1) * 961), the layout compute() reads back with weights
    // = melBasis_ + band * numFreqBins.
    for (size_t band = 0; band < bands.size(); ++band) {
        std::copy(bands[band].begin(), bands[band].end(), melBasis_.begin() + static_cast<ptrdiff_t>(band * numFreqBins));
    }
    try {
        fftSetup_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT));
    } catch (const std::exception&) {
        // Left absent: every compute() then reports it.
    }
}

CosyVoice3PromptMel::~CosyVoice3PromptMel() = default;

CosyVoice3PromptMel::Result CosyVoice3PromptMel::compute(std::span<const float> audio) {
    // This check runs before the empty check, so a failed setup throws even for empty audio.
    if (!fftSetup_) throw CosyVoice3Error::invalidShape("vDSP_DFT setup failed");
    Result result;
    if (audio.empty()) return result;
    const auto n = static_cast<int64_t>(audio.size());
    // The left reflection reaches audio[padLength] = audio[720], so at least 721 samples are
    // needed.
    if (n <= padLength) {
        throw CosyVoice3Error::invalidShape("prompt audio of " + std::to_string(n) + " samples is too short, needs at least " +
                                            std::to_string(padLength + 1));
    }
    // Reflect padding without repeating the edge samples.
    const auto padded = [&](int64_t index) {
        const int64_t i = index - padLength;
        // Index 0 gives i = -720 and reads audio[720]; index 719 reads audio[1]. audio[0] itself
        // is not mirrored.
        if (i < 0) return audio[static_cast<size_t>(-i)];
        // Past the end, i = n reads audio[n - 2] and i = n + 1 reads audio[n - 3], again without
        // repeating the last sample.
        if (i >= n) return audio[static_cast<size_t>(2 * (n - 1) - i)];
        return audio[static_cast<size_t>(i)];
    };
    // Since 2 * 720 - 1920 = -480, this is floor(n / 480). For example, 24000 samples give 23520 /
    // 480 + 1 = 50 frames, and 721 samples give 1.
    result.frames = (n + 2 * padLength - nFFT) / hopSize + 1;
    result.mel.resize(static_cast<size_t>(result.frames * numMels));
    for (int64_t frame = 0; frame < result.frames; ++frame) {
        const int64_t start = frame * hopSize;
        for (int64_t i = 0; i < nFFT; ++i) {
            frameBuf_[static_cast<size_t>(i)] = padded(start + i) * hannWindow_[static_cast<size_t>(i)];
        }
        fftSetup_->forward(frameBuf_.data(), realOut_.data(), imagOut_.data());
        for (size_t k = 0; k < magnitude_.size(); ++k) {
            // The 1e-9 added to the power keeps a silent bin at about 3.2e-5 instead of exactly 0.
            magnitude_[k] = std::sqrt(realOut_[k] * realOut_[k] + imagOut_[k] * imagOut_[k] + 1e-9f);
        }
        // The output is frame-major: frame f's 80 values start at f * 80.
        float* out = result.mel.data() + frame * numMels;
        for (int64_t band = 0; band < numMels; ++band) {
            const float* weights = melBasis_.data() + band * numFreqBins;
            float sum = 0;
            for (size_t k = 0; k < magnitude_.size(); ++k) sum += weights[k] * magnitude_[k];
            // The clamp keeps the log finite; an all-silent band gives log(1e-5), about -11.51.
            out[band] = std::log(std::max(sum, 1e-5f));
        }
    }
    return result;
}

std::pair<std::vector<float>, int64_t> CosyVoice3PromptMel::trimToTokenRatio(std::vector<float> mel, int64_t frames,
                                                                             int64_t tokenCount) {
    if (tokenCount < 0) throw CosyVoice3Error::invalidShape("tokenCount=" + std::to_string(tokenCount) + " is negative");
    // For example, 25 tokens need 50 frames; a 53-frame mel is cut to its first 50 frames, 4000
    // floats.
    const int64_t need = 2 * tokenCount;
    if (frames < need) {
        throw CosyVoice3Error::invalidShape("prompt mel has " + std::to_string(frames) + " frames but tokenCount=" +
                                            std::to_string(tokenCount) + " requires " + std::to_string(need));
    }
    // An exact match returns the vector untouched, whatever its size.
    if (frames == need) return {std::move(mel), frames};
    // Never grows the mel: a shorter array than its frame count claims is kept as it is.
    mel.resize(std::min(mel.size(), static_cast<size_t>(need * numMels)));
    return {std::move(mel), need};
}

}  // namespace tessaro
