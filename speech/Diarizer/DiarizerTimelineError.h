#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "speech/Shared/Error.h"

namespace tessaro {

// Failures of the speaker timeline: prediction counts that do not fit its speaker slots, and
// values it cannot be built from.
class DiarizerTimelineError : public Error {
public:
    enum class Case {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        mismatchedFinalizedFrameCount,
        invalidSpeakerCount,
        unrepresentableFrameCount,
        mismatchedSnapshot,
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(int64_t predictionCount, int64_t speakerCount);
    static DiarizerTimelineError misalignedTentativePredictions(int64_t predictionCount, int64_t speakerCount);
    // A chunk whose stated finalized frame count is not the number of frames its predictions hold.
    static DiarizerTimelineError mismatchedFinalizedFrameCount(int64_t frameCount, int64_t predictionFrameCount);
    // A configuration with fewer than one speaker slot.
    static DiarizerTimelineError invalidSpeakerCount(int64_t numSpeakers);
    // A duration in seconds whose frame count is not finite or does not fit a frame index.
    static DiarizerTimelineError unrepresentableFrameCount(std::string_view field, float seconds,
                                                           float frameDurationSeconds);
    // A snapshot taken from a timeline with another number of speaker slots.
    static DiarizerTimelineError mismatchedSnapshot(int64_t snapshotSlotCount, int64_t numSpeakers);

    Case kind() const noexcept { return kind_; }
    // The case's counts in the order its factory takes them; zero where it carries fewer.
    const std::array<int64_t, 2>& counts() const noexcept { return counts_; }
    // The configuration or segment field unrepresentableFrameCount names; empty for other cases.
    const std::string& field() const noexcept { return field_; }

private:
    DiarizerTimelineError(Case kind, std::string description, std::array<int64_t, 2> counts, std::string field = {})
        : Error(std::move(description)), kind_(kind), counts_(counts), field_(std::move(field)) {}

    Case kind_;
    std::array<int64_t, 2> counts_;
    std::string field_;
};

}  // namespace tessaro
