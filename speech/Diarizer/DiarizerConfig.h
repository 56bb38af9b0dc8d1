#pragma once

#include <cstdint>

namespace tessaro {

// Settings of the online diarizer. Durations are seconds.
struct DiarizerConfig {
    // Base of the speaker database's thresholds (assignment 1.2 ×, embedding update 0.8 ×).
    float clusteringThreshold = 0.7f;
    // Shortest emitted segment, and the least speech for creating a speaker.
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    int64_t numClusters = -1;
    // Activity floor, in frames, for computing an embedding and emitting a speaker's segments.
    float minActiveFramesCount = 10.0f;
    // Adds the speaker database and the stage timings to each result.
    bool debugMode = false;
    float chunkDuration = 10.0f;  // rounded to whole seconds
    float chunkOverlap = 0.0f;    // rounded to whole seconds

    static const DiarizerConfig& defaultConfig();

    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

}  // namespace tessaro
