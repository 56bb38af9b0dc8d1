/*
 * Implements DiarizerSegment, whose frame indices are the stored truth; its times are derived by
 * multiplying by the frame duration. fromTimes converts seconds to frames up front. absorb and the
 * extend helpers only ever widen a segment's range.
 */
#include "speech/Diarizer/DiarizerSegment.h"

#include <algorithm>

#include "platform/system/SecureRandom.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"

namespace tessaro {

// Each construction draws a fresh id, so two segments with the same frames and slot compare equal
// but still have different ids.
DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(platform::system::makeUuid()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    // startTime is converted first, so when both times are invalid the error names "startTime".
    const int64_t startFrame = diarizerFrameCount(startTime, frameDurationSeconds, "startTime");
    const int64_t endFrame = diarizerFrameCount(endTime, frameDurationSeconds, "endTime");
    return {speakerIndex, startFrame, endFrame, finalized, frameDurationSeconds, activity};
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    const auto ownLength = static_cast<float>(length());
    const auto otherLength = static_cast<float>(other.length());
    const float totalLength = ownLength + otherLength;
    // The activity is weighted by length. For example, 0.8 over 10 frames absorbing 0.4 over 30
    // frames gives (8 + 12) / 40 = 0.5. A zero total gives 0 instead of dividing by zero.
    activity = totalLength > 0 ? (activity * ownLength + other.activity * otherLength) / totalLength : 0;
    // The union also covers any gap between the two segments. The slot, isFinalized and id stay
    // those of this segment.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Only moves the start earlier; a later frame leaves it unchanged.
void DiarizerSegment::extendStart(int64_t toFrame) noexcept { startFrame = std::min(startFrame, toFrame); }

// Only moves the end later; an earlier frame leaves it unchanged.
void DiarizerSegment::extendEnd(int64_t toFrame) noexcept { endFrame = std::max(endFrame, toFrame); }

}  // namespace tessaro
