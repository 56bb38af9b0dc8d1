/*
 * Filters a mono float buffer in place with three one-pass recursive filters and chains them for
 * synthesized speech. Each filter works out its coefficients from the cutoff and the sample rate
 * and keeps its state in locals, so calls never affect one another. The chain always runs the
 * high-pass first, then the optional shelf, then the optional low-pass.
 */
#include "speech/TTS/Shared/AudioPostProcessor.h"

#include <cmath>
#include <cstddef>

namespace tessaro {

namespace {

constexpr float twoPi = 6.283185f;

}  // namespace

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // For example, 80 Hz at 24000 Hz gives rc ≈ 0.001989 and dt ≈ 0.0000417, so a ≈ 0.979.
    const float a = rc / (rc + dt);
    float y = 0;
    float previousInput = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        // Only changes in the input carry through, and since a < 1 a constant offset decays toward
        // zero; samples[0] is never written.
        y = a * (y + x - previousInput);
        previousInput = x;
        samples[i] = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float dt = 1.0f / sampleRate;
    const float rc = 1.0f / (twoPi * cutoffHz);
    // For example, 10 kHz at 24000 Hz gives a ≈ 0.724, so each output moves about 72% of the way
    // toward the new input.
    const float a = dt / (dt + rc);
    float y = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        y = (1 - a) * y + a * samples[i];
        samples[i] = y;
    }
}

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // The shelf formulas take the square root of the linear gain; -6 dB gives gain ≈ 0.708.
    const float gain = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = twoPi * cutoffHz / sampleRate;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    // 1.414 stands for 2 × 0.707, so this is sin(w0) / (2Q) with Q ≈ 0.707.
    const float alpha = s / 1.414f;
    const float k = 2.0f * std::sqrt(gain) * alpha;

    const float a0 = (gain + 1) - (gain - 1) * c + k;
    const float b0 = gain * ((gain + 1) + (gain - 1) * c + k) / a0;
    const float b1 = -2.0f * gain * ((gain - 1) + (gain + 1) * c) / a0;
    const float b2 = gain * ((gain + 1) + (gain - 1) * c - k) / a0;
    const float a1 = 2.0f * ((gain - 1) - (gain + 1) * c) / a0;
    const float a2 = ((gain + 1) - (gain - 1) * c - k) / a0;

    float s1 = 0;
    float s2 = 0;
    for (float& sample : samples) {
        const float x = sample;
        // Transposed direct form: s1 and s2 carry the delayed terms, and unlike the first-order
        // filters the first sample is filtered too.
        const float y = b0 * x + s1;
        s1 = s2 + b1 * x - a1 * y;
        s2 = b2 * x - a2 * y;
        sample = y;
    }
}

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(samples, sampleRate, 80);
    // NaN fails the comparison, so only a negative amount runs the shelf.
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000);
}

}  // namespace tessaro
