#pragma once

#include <string>
#include <vector>

#include "platform/foundation/Uuid.h"

namespace tessaro {

// One stretch of audio attributed to one speaker. Every construction draws a fresh random id, so
// two segments built from the same values still differ. Times are seconds from the start of the
// caller's timeline.
class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const platform::foundation::Uuid& id() const noexcept { return id_; }
    const std::string& speakerId() const noexcept { return speakerId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    float startTimeSeconds() const noexcept { return startTimeSeconds_; }
    float endTimeSeconds() const noexcept { return endTimeSeconds_; }
    float qualityScore() const noexcept { return qualityScore_; }
    // Negative when the segment ends before it starts.
    float durationSeconds() const noexcept { return endTimeSeconds_ - startTimeSeconds_; }

private:
    platform::foundation::Uuid id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

}  // namespace tessaro
