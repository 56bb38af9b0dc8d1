#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "platform/foundation/Uuid.h"

namespace tessaro {

// One speaker slot's stretch of model frames [startFrame, endFrame), addressed by absolute frame
// index. Every construction draws a new random id. Equality and ordering look at the frames and
// the slot only.
class DiarizerSegment {
public:
    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Each time becomes time / frameDurationSeconds rounded to the nearest frame, halves away from
    // zero; a time whose frame is not finite or does not fit a frame index throws
    // DiarizerTimelineError naming "startTime" or "endTime".
    static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    const platform::foundation::Uuid& id() const noexcept { return id_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

    int64_t length() const noexcept { return endFrame - startFrame; }
    // Seconds.
    float startTime() const noexcept { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const noexcept { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float duration() const noexcept { return frameDurationSeconds_ * static_cast<float>(length()); }
    // "Speaker 2"
    std::string speakerLabel() const;

    // Touching segments overlap.
    bool overlaps(const DiarizerSegment& other) const noexcept {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Takes the length-weighted mean activity of both (0 when both are empty) and the union of
    // their extents.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendStart(int64_t toFrame) noexcept;
    void extendEnd(int64_t toFrame) noexcept;

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    // By start frame, then end frame, then slot.
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        if (const auto order = a.startFrame <=> b.startFrame; order != 0) return order;
        if (const auto order = a.endFrame <=> b.endFrame; order != 0) return order;
        return a.speakerIndex <=> b.speakerIndex;
    }

    int64_t speakerIndex;
    int64_t startFrame;
    int64_t endFrame;  // exclusive
    bool isFinalized;  // built from frames the model will not revise
    float activity;    // mean activity value of the segment's active frames

private:
    platform::foundation::Uuid id_;
    float frameDurationSeconds_;
};

}  // namespace tessaro
