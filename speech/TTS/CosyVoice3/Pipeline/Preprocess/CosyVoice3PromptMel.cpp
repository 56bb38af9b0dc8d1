#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptMel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <string>

#include "platform/dsp/FFT.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
float hzToMel(float hz) {
    const float logStep = std::log(6.4f) / 27.0f;
    return hz < 1000.0f ? hz / (200.0f / 3.0f) : 15.0f + std::log(hz / 1000.0f) / logStep;
}

float melToHz(float mel) {
    const float logStep = std::log(6.4f) / 27.0f;
    return mel < 15.0f ? mel * (200.0f / 3.0f) : 1000.0f * std::exp(logStep * (mel - 15.0f));
}

}  // namespace

CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(static_cast<size_t>(winSize)),
      melBasis_(static_cast<size_t>(numMels * numFreqBins)),
      frameBuf_(static_cast<size_t>(nFFT)),
      realOut_(static_cast<size_t>(numFreqBins)),
      imagOut_(static_cast<size_t>(numFreqBins)),
      magnitude_(static_cast<size_t>(numFreqBins)) {
    for (int64_t i = 0; i < winSize; ++i) {
        hannWindow_[static_cast<size_t>(i)] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(winSize))));
    }
    // Slaney area normalisation: each band's triangle has height 2 / (its width in Hz).
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    std::vector<float> points(static_cast<size_t>(numMels + 2));
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = melToHz(melLow + (melHigh - melLow) * static_cast<float>(i) / static_cast<float>(numMels + 1));
    }
    for (int64_t band = 0; band < numMels; ++band) {
        const float lower = points[static_cast<size_t>(band)];
        const float centre = points[static_cast<size_t>(band + 1)];
        const float upper = points[static_cast<size_t>(band + 2)];
        const float height = 2.0f / (upper - lower);
        for (int64_t bin = 0; bin < numFreqBins; ++bin) {
            const float f = static_cast<float>(sampleRate) * static_cast<float>(bin) / static_cast<float>(nFFT);
            float weight = 0;
            if (f >= lower && f < centre) {
                weight = height * (f - lower) / (centre - lower);
            } else if (f >= centre && f <= upper) {
                weight = height * (upper - f) / (upper - centre);
            }
            melBasis_[static_cast<size_t>(band * numFreqBins + bin)] = weight;
        }
    }
    try {
        fftSetup_ = std::make_unique<platform::dsp::RealFFT>(static_cast<size_t>(nFFT));
    } catch (const std::exception&) {
        // Left absent: every compute() then reports it.
    }
}

CosyVoice3PromptMel::~CosyVoice3PromptMel() = default;

CosyVoice3PromptMel::Result CosyVoice3PromptMel::compute(std::span<const float> audio) {
    if (!fftSetup_) throw CosyVoice3Error::invalidShape("vDSP_DFT setup failed");
    Result result;
    if (audio.empty()) return result;
    const auto n = static_cast<int64_t>(audio.size());
    if (n <= padLength) {
        throw CosyVoice3Error::invalidShape("prompt audio of " + std::to_string(n) + " samples is too short, needs at least " +
                                            std::to_string(padLength + 1));
    }
    // Reflect padding without repeating the edge samples.
    const auto padded = [&](int64_t index) {
        const int64_t i = index - padLength;
        if (i < 0) return audio[static_cast<size_t>(-i)];
        if (i >= n) return audio[static_cast<size_t>(2 * (n - 1) - i)];
        return audio[static_cast<size_t>(i)];
    };
    result.frames = (n + 2 * padLength - nFFT) / hopSize + 1;
    result.mel.resize(static_cast<size_t>(result.frames * numMels));
    for (int64_t frame = 0; frame < result.frames; ++frame) {
        const int64_t start = frame * hopSize;
        for (int64_t i = 0; i < nFFT; ++i) {
            frameBuf_[static_cast<size_t>(i)] = padded(start + i) * hannWindow_[static_cast<size_t>(i)];
        }
        fftSetup_->forward(frameBuf_.data(), realOut_.data(), imagOut_.data());
        for (size_t k = 0; k < magnitude_.size(); ++k) {
            magnitude_[k] = std::sqrt(realOut_[k] * realOut_[k] + imagOut_[k] * imagOut_[k] + 1e-9f);
        }
        float* out = result.mel.data() + frame * numMels;
        for (int64_t band = 0; band < numMels; ++band) {
            const float* weights = melBasis_.data() + band * numFreqBins;
            float sum = 0;
            for (size_t k = 0; k < magnitude_.size(); ++k) sum += weights[k] * magnitude_[k];
            out[band] = std::log(std::max(sum, 1e-5f));
        }
    }
    return result;
}

std::pair<std::vector<float>, int64_t> CosyVoice3PromptMel::trimToTokenRatio(std::vector<float> mel, int64_t frames,
                                                                             int64_t tokenCount) {
    if (tokenCount < 0) throw CosyVoice3Error::invalidShape("tokenCount=" + std::to_string(tokenCount) + " is negative");
    const int64_t need = 2 * tokenCount;
    if (frames < need) {
        throw CosyVoice3Error::invalidShape("prompt mel has " + std::to_string(frames) + " frames but tokenCount=" +
                                            std::to_string(tokenCount) + " requires " + std::to_string(need));
    }
    if (frames == need) return {std::move(mel), frames};
    // Never grows the mel: a shorter array than its frame count claims is kept as it is.
    mel.resize(std::min(mel.size(), static_cast<size_t>(need * numMels)));
    return {std::move(mel), need};
}

}  // namespace tessaro
