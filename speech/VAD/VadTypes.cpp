/*
 * Builds the all-zero starting states for the model and the streaming detector, and turns segment
 * times into truncated sample positions.
 */
#include "speech/VAD/VadTypes.h"

namespace tessaro {

VadState VadState::initial() {
    return {std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f), std::vector<float>(contextLength, 0.0f)};
}

// Truncates toward zero: 1.23456 s at 16000 gives 19752.96, which becomes 19752.
int64_t VadSegment::startSample(int sampleRate) const { return static_cast<int64_t>(startTime * sampleRate); }

int64_t VadSegment::endSample(int sampleRate) const { return static_cast<int64_t>(endTime * sampleRate); }

VadStreamState VadStreamState::initial() { return {VadState::initial(), false, std::nullopt, 0}; }

}  // namespace tessaro
