#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "speech/Diarizer/DiarizerActivityType.h"

namespace tessaro {

// Settings of a speaker timeline. Frame counts are model output frames; the in-class values are
// those of defaultConfig() with one slot and 0.08 s frames.
struct DiarizerTimelineConfig {
    int64_t numSpeakers = 1;  // speaker slots, the stride of every flat prediction array
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;   // a silent slot starts speaking strictly above this
    float offsetThreshold = 0.5f;  // a speaking slot stays active at or above this
    int64_t onsetPadFrames = 0;    // added before each run's onset frame
    int64_t offsetPadFrames = 0;   // added after each run's last active frame
    int64_t minFramesOn = 0;       // shortest run, in active frames, that counts as speech
    int64_t minFramesOff = 0;      // longest gap between padded segments that merging bridges
    std::optional<int64_t> maxStoredFrames = std::nullopt;  // finalized frames kept (absent: all, 0: none)
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // false: segments only travel in updates; no speaker objects

    // The same settings with the four durations given in seconds, converted as the setters below
    // convert them. An absent slot count gives 1 and an absent frame duration 0.08 s.
    static DiarizerTimelineConfig fromDurations(std::optional<int64_t> numSpeakers,
                                                std::optional<float> frameDurationSeconds, float onsetThreshold,
                                                float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                                float minDurationOn, float minDurationOff,
                                                DiarizerActivityType activityType,
                                                std::optional<int64_t> maxStoredFrames, bool storeSegments);

    static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
    // Four slots of 0.08 s frames.
    static DiarizerTimelineConfig sortformerDefault();

    // The frame counts in seconds. Setting one rounds seconds / frameDurationSeconds to the
    // nearest frame, halves away from zero; a count that is not finite or does not fit a frame
    // index throws DiarizerTimelineError naming the field.
    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;
};

// Seconds as a whole number of frames: seconds / frameDurationSeconds rounded to the nearest
// integer, halves away from zero. Throws DiarizerTimelineError naming the field when the result is
// not finite or does not fit a frame index.
int64_t diarizerFrameCount(float seconds, float frameDurationSeconds, std::string_view field);

}  // namespace tessaro
