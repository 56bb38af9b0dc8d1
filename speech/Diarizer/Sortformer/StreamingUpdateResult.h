#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// What one model step gives the timeline: the finalized probabilities of the chunk's core and the
// tentative ones of its right context, numSpeakers values per frame.
struct StreamingUpdateResult {
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    int64_t confirmedFrameCount() const { return static_cast<int64_t>(confirmed.size()) / numSpeakers; }
    int64_t tentativeFrameCount() const { return static_cast<int64_t>(tentative.size()) / numSpeakers; }

    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t numSpeakers;  // never 0
};

}  // namespace tessaro
