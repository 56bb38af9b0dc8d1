/*
 * Turns the user's optional speaker settings into clamped bounds for a given number of clustered
 * embeddings, logging the result.
 */
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
    // An exact count overrides both bounds.
    int64_t lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
    lower = std::max<int64_t>(std::min(lower, numEmbeddings), 1);
    upper = std::max<int64_t>(std::min(upper, numEmbeddings), 1);
    // For example, with 4 embeddings, min 6 and max 2, the lower bound becomes 4 and the upper 2,
    // so both end at 2. With 0 embeddings both bounds become 1.
    if (upper < lower) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                                    std::to_string(upper) + "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    // The exact count is filled whenever the bounds coincide, even when no exact count was asked
    // for.
    SpeakerCountConstraints resolved{lower == upper ? std::optional<int64_t>(lower) : std::nullopt, lower, upper};
    constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                              (resolved.numSpeakers ? std::to_string(*resolved.numSpeakers) : std::string("nil")) +
                              ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return resolved;
}

}  // namespace tessaro
