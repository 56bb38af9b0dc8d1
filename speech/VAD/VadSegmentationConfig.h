#pragma once

#include <cstdint>
#include <optional>

namespace tessaro {

// The rules of speech segmentation and of streaming speech events. Checked when made and
// immutable after, so every duration but maxSpeechDuration is finite and every finite duration
// is a sample count that fits a signed 64-bit integer.
class VadSegmentationConfig {
public:
    // The hysteresis: a probability at or above the onset is speech, one below the offset silence.
    struct SpeechThresholds {
        float onset = 0;
        float offset = 0;
    };

    // Durations in seconds. Throws std::invalid_argument naming the field, its value and the
    // allowed range when silenceThresholdForSplit is outside [0, 1]; negativeThreshold is present
    // and outside [0, 1]; negativeThresholdOffset is below 0; minSpeechDuration,
    // minSilenceDuration, speechPadding or minSilenceAtMaxSpeech is below 0 or not finite;
    // maxSpeechDuration is not above 0 (infinity means no limit); or a finite duration × 16000
    // does not fit a signed 64-bit integer. NaN is outside every range.
    explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                                   double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                   float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt,
                                   float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                                   bool useMaxPossibleSilenceAtMaxSpeech = true);

    static VadSegmentationConfig defaultConfig() { return VadSegmentationConfig(); }

    double minSpeechDuration() const noexcept { return minSpeechDuration_; }
    double minSilenceDuration() const noexcept { return minSilenceDuration_; }
    double maxSpeechDuration() const noexcept { return maxSpeechDuration_; }
    double speechPadding() const noexcept { return speechPadding_; }
    float silenceThresholdForSplit() const noexcept { return silenceThresholdForSplit_; }
    std::optional<float> negativeThreshold() const noexcept { return negativeThreshold_; }
    float negativeThresholdOffset() const noexcept { return negativeThresholdOffset_; }
    double minSilenceAtMaxSpeech() const noexcept { return minSilenceAtMaxSpeech_; }
    bool useMaxPossibleSilenceAtMaxSpeech() const noexcept { return useMaxPossibleSilenceAtMaxSpeech_; }

    // The negative threshold when present, else base − offset raised to at least 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // Without a negative threshold the onset is the detector's threshold and the offset follows
    // from it; with one, the offset is that threshold and the onset lies the offset above it
    // (at most 1). All in 32-bit floats.
    SpeechThresholds speechThresholds(float detectorThreshold) const;

    // The durations as 16 kHz sample counts, truncated toward zero.
    int64_t minSpeechSamples() const;
    int64_t minSilenceSamples() const;
    int64_t speechPaddingSamples() const;
    int64_t minSilenceAtMaxSpeechSamples() const;
    // Nothing when maxSpeechDuration is infinite.
    std::optional<int64_t> maxSpeechSamples() const;

private:
    double minSpeechDuration_;
    double minSilenceDuration_;
    double maxSpeechDuration_;
    double speechPadding_;
    float silenceThresholdForSplit_;
    std::optional<float> negativeThreshold_;
    float negativeThresholdOffset_;
    double minSilenceAtMaxSpeech_;
    bool useMaxPossibleSilenceAtMaxSpeech_;
};

}  // namespace tessaro
