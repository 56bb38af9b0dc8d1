/*
 * Checks the segmentation rules once, when the config is built, and turns its durations in seconds
 * into 16 kHz sample counts on request. The constructor stores every field first and then checks
 * them one by one. The first field out of range throws std::invalid_argument through
 * refuseSegmentationField, naming the field, its value and the allowed range. Because of these
 * checks, the sample getters can truncate a duration to int64_t with no overflow. The two
 * threshold methods build the hysteresis pair either from the detector's threshold or from an
 * explicit negative threshold.
 */
#include "speech/VAD/VadSegmentationConfig.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "speech/VAD/VadTypes.h"

namespace tessaro {

namespace {

// Durations become sample counts by truncation, which is defined only below 2^63 samples.
constexpr double sampleCountLimit = 0x1p63;
// The longest duration accepted, 2^63 / 16000 seconds (about 5.76e14), written out for the error
// messages.
std::string secondsLimitText() { return platform::foundation::describe(sampleCountLimit / vadSampleRate); }

// Marked [[noreturn]], so each check can call this as its last step without needing a return path
// after it.
[[noreturn]] void refuseSegmentationField(const char* field, const std::string& value, const std::string& allowed) {
    throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " is " + value + "; allowed: " + allowed);
}

// The comparison is strict, so the product stays below 2^63 and truncating it to int64_t is
// defined. NaN and infinity both compare false here and are refused.
bool fitsSampleCount(double seconds) { return seconds * vadSampleRate < sampleCountLimit; }

void checkFiniteDuration(const char* field, double seconds) {
    // The whole test is negated so that NaN, which fails every comparison, ends up refused rather
    // than accepted.
    if (!(std::isfinite(seconds) && seconds >= 0 && fitsSampleCount(seconds))) {
        refuseSegmentationField(field, platform::foundation::describe(seconds),
                                "finite seconds from 0 to below " + secondsLimitText());
    }
}

// The same negated form refuses NaN. absentText goes in front of the range text, giving "absent or
// 0 to 1" for the optional field.
void checkUnitInterval(const char* field, float value, const char* absentText) {
    if (!(value >= 0 && value <= 1)) {
        refuseSegmentationField(field, platform::foundation::describe(value), std::string(absentText) + "0 to 1");
    }
}

// Truncates toward zero, so 0.75 s becomes 12000 and 14.0 s becomes 224000. This only holds for
// values that already passed the constructor's checks.
int64_t durationSamples(double seconds) { return static_cast<int64_t>(seconds * vadSampleRate); }

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration_(minSpeechDuration),
      minSilenceDuration_(minSilenceDuration),
      maxSpeechDuration_(maxSpeechDuration),
      speechPadding_(speechPadding),
      silenceThresholdForSplit_(silenceThresholdForSplit),
      negativeThreshold_(negativeThreshold),
      negativeThresholdOffset_(negativeThresholdOffset),
      minSilenceAtMaxSpeech_(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech_(useMaxPossibleSilenceAtMaxSpeech) {
    // The checks run in this order, so when several fields are bad, the error names the first one.
    checkFiniteDuration("minSpeechDuration", minSpeechDuration);
    checkFiniteDuration("minSilenceDuration", minSilenceDuration);
    // Infinity means no limit and passes. Zero, negative values, NaN and negative infinity fail ">
    // 0". Finite values must also fit a sample count.
    if (!(maxSpeechDuration > 0 && (std::isinf(maxSpeechDuration) || fitsSampleCount(maxSpeechDuration)))) {
        refuseSegmentationField("maxSpeechDuration", platform::foundation::describe(maxSpeechDuration),
                                "seconds above 0 and below " + secondsLimitText() + ", or inf for no limit");
    }
    checkFiniteDuration("speechPadding", speechPadding);
    // An empty prefix, so the allowed text reads "0 to 1".
    checkUnitInterval("silenceThresholdForSplit", silenceThresholdForSplit, "");
    // Absent is allowed, so the range is checked only when a value is present.
    if (negativeThreshold) checkUnitInterval("negativeThreshold", *negativeThreshold, "absent or ");
    // There is no upper bound, so infinity passes. NaN fails ">= 0" and is refused.
    if (!(negativeThresholdOffset >= 0)) {
        refuseSegmentationField("negativeThresholdOffset", platform::foundation::describe(negativeThresholdOffset),
                                "at least 0");
    }
    checkFiniteDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

// With no explicit negative threshold, a base of 0.5 and an offset of 0.15 give about 0.35. A base
// of 0.1 gives -0.05, which is raised to 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold_) return *negativeThreshold_;
    const float offset = baseThreshold - negativeThresholdOffset_;
    // The floor keeps the offset threshold positive even when the offset is larger than the base.
    return offset <= 0.01f ? 0.01f : offset;
}

VadSegmentationConfig::SpeechThresholds VadSegmentationConfig::speechThresholds(float detectorThreshold) const {
    // Here negativeThreshold_ is absent, so effectiveNegativeThreshold takes its subtraction
    // branch.
    if (!negativeThreshold_) return {detectorThreshold, effectiveNegativeThreshold(detectorThreshold)};
    // The detector's threshold is ignored in this case. A negative threshold of 0.4 with offset
    // 0.15 gives an onset of about 0.55. A negative threshold of 0.9 would give 1.05, which is
    // capped at 1.
    return {std::min(*negativeThreshold_ + negativeThresholdOffset_, 1.0f), *negativeThreshold_};
}

// Each getter relies on the constructor's range checks, so the truncation below never overflows.
int64_t VadSegmentationConfig::minSpeechSamples() const { return durationSamples(minSpeechDuration_); }
int64_t VadSegmentationConfig::minSilenceSamples() const { return durationSamples(minSilenceDuration_); }
int64_t VadSegmentationConfig::speechPaddingSamples() const { return durationSamples(speechPadding_); }
int64_t VadSegmentationConfig::minSilenceAtMaxSpeechSamples() const { return durationSamples(minSilenceAtMaxSpeech_); }

std::optional<int64_t> VadSegmentationConfig::maxSpeechSamples() const {
    // Infinity is the only value with no sample count. 14.0 s maps to 224000 samples.
    if (std::isinf(maxSpeechDuration_)) return std::nullopt;
    return durationSamples(maxSpeechDuration_);
}

}  // namespace tessaro
