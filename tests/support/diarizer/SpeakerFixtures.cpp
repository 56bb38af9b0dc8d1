/*
 * Builds fixed speaker-embedding fixtures: unit vectors along chosen axes, vectors at a set
 * cosine, timestamped history entries and speaker profiles.
 */
#include "tests/support/diarizer/SpeakerFixtures.h"

#include <cmath>

#include "platform/system/SecureRandom.h"

namespace tessaro::testing {

std::vector<float> axisEmbedding(size_t axis, size_t dimension) {
    std::vector<float> embedding(dimension, 0.0f);
    // at() throws std::out_of_range when the axis is not below the dimension.
    embedding.at(axis) = 1.0f;
    return embedding;
}

std::vector<float> embeddingAtCosine(size_t axisA, size_t axisB, float cosine, size_t dimension) {
    std::vector<float> embedding(dimension, 0.0f);
    embedding.at(axisA) = cosine;
    // The cosine must lie in [-1, 1] for the square root to be real; for example, 0.6 gives
    // components 0.6 and 0.8.
    embedding.at(axisB) = std::sqrt(1.0f - cosine * cosine);
    return embedding;
}

std::chrono::system_clock::time_point secondsSinceEpoch(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

RawEmbedding axisEntry(size_t axis, double timestampSeconds, size_t dimension) {
    return RawEmbedding(platform::system::makeUuid(), axisEmbedding(axis, dimension),
                        secondsSinceEpoch(timestampSeconds));
}

std::vector<RawEmbedding> axisHistory(size_t count, size_t firstAxis, double startSeconds, double stepSeconds) {
    std::vector<RawEmbedding> history;
    for (size_t i = 0; i < count; ++i) {
        // Entry i lies along axis firstAxis + i, so the entries are mutually orthogonal, and
        // firstAxis + count must not exceed 256.
        history.push_back(axisEntry(firstAxis + i, startSeconds + stepSeconds * static_cast<double>(i)));
    }
    return history;
}

std::vector<double> timestampSeconds(const std::vector<RawEmbedding>& history) {
    std::vector<double> seconds;
    for (const auto& entry : history) {
        seconds.push_back(std::chrono::duration<double>(entry.timestamp().time_since_epoch()).count());
    }
    return seconds;
}

Speaker axisSpeaker(const std::string& id, size_t axis, float durationSeconds) {
    // One fixed instant serves as both dates, so the profile is identical on every run.
    const auto date = secondsSinceEpoch(1'700'000'000);
    return Speaker(id, std::nullopt, axisEmbedding(axis), durationSeconds, date, date, false);
}

}  // namespace tessaro::testing
