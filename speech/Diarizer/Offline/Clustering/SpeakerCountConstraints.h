#pragma once

#include <cstdint>
#include <optional>

namespace tessaro {

// Resolved bounds on the number of speakers: 1 <= minSpeakers <= maxSpeakers, and the exact count
// when the two coincide.
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    // Bounds from the user's settings for numEmbeddings clustered embeddings: an exact count sets
    // both; each bound is limited to [1, numEmbeddings]; a lower bound above the upper one is
    // lowered to it, with a warning.
    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace tessaro
