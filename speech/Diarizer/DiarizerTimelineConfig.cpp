/*
 * Converts durations in seconds into whole model-frame counts and builds timeline configurations
 * from them. fromDurations starts from the in-class defaults, sets the slot count and frame
 * duration first, and only then runs the four duration setters, because each setter divides by the
 * frame duration already stored. Every conversion goes through diarizerFrameCount, so any
 * configuration built here either holds representable frame counts or has thrown
 * DiarizerTimelineError naming the offending field.
 */
#include "speech/Diarizer/DiarizerTimelineConfig.h"

#include <cmath>

#include "speech/Diarizer/DiarizerTimelineError.h"

namespace tessaro {

// For example, 0.4 s at 0.08 s per frame gives 5 frames. A zero frame duration makes the quotient
// infinite, or NaN when seconds is also zero, and both are rejected below.
int64_t diarizerFrameCount(float seconds, float frameDurationSeconds, std::string_view field) {
    // Both bounds are powers of two, so the float comparison is exact.
    constexpr float firstOutOfRange = 9223372036854775808.0f;  // 2^63
    const float frames = std::round(seconds / frameDurationSeconds);
    // The upper bound is exclusive because 2^63 itself does not fit int64_t while -2^63 does, so
    // the lower bound is inclusive.
    if (!std::isfinite(frames) || frames < -firstOutOfRange || frames >= firstOutOfRange) {
        throw DiarizerTimelineError::unrepresentableFrameCount(field, seconds, frameDurationSeconds);
    }
    // The checks above guarantee the cast is in range.
    return static_cast<int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromDurations(
    std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig config;
    if (numSpeakers) config.numSpeakers = *numSpeakers;
    if (frameDurationSeconds) config.frameDurationSeconds = *frameDurationSeconds;
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    // These setters read config.frameDurationSeconds, so they must run after it is set; called
    // earlier, they would convert with the 0.08 s default.
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

// Thresholds, pads, minimum durations and storage settings keep their in-class values.
DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = diarizerFrameCount(seconds, frameDurationSeconds, "onsetPadSeconds");
}

void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = diarizerFrameCount(seconds, frameDurationSeconds, "offsetPadSeconds");
}

void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = diarizerFrameCount(seconds, frameDurationSeconds, "minDurationOn");
}

void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = diarizerFrameCount(seconds, frameDurationSeconds, "minDurationOff");
}

}  // namespace tessaro
