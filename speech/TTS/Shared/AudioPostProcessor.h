#pragma once

#include <vector>

namespace tessaro {

// Small in-place filters for synthesized mono speech. Each runs left to right over the caller's
// samples in 32-bit float, its state starting fresh on every call.
struct AudioPostProcessor {
    AudioPostProcessor() = delete;

    // First-order high-pass; the first sample is kept.
    static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
    // High shelf (quality 0.707) above cutoffHz: a negative reductionDb lowers the band.
    static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
    // First-order low-pass; the first sample is kept.
    static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
    // The 80 Hz high-pass; then the 6 kHz shelf when deEssAmount < 0 (0, positive and NaN skip
    // it); then the 10 kHz low-pass when smoothing.
    static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                       bool smoothing);
};

}  // namespace tessaro
