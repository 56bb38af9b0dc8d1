#pragma once

#include <limits>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "speech/Diarizer/Clustering/Speaker.h"

namespace tessaro::testing {

// Embeddings of the online diarizer's size unless a dimension is given.
constexpr size_t speakerEmbeddingSize = 256;
inline constexpr float infinity = std::numeric_limits<float>::infinity();

// The unit vector along one axis.
std::vector<float> axisEmbedding(size_t axis, size_t dimension = speakerEmbeddingSize);

// cosine × axis a + √(1 − cosine²) × axis b: unit length, at cosine distance 1 − cosine from axis a.
std::vector<float> embeddingAtCosine(size_t axisA, size_t axisB, float cosine, size_t dimension = speakerEmbeddingSize);

// An instant the given seconds after the Unix epoch.
std::chrono::system_clock::time_point secondsSinceEpoch(double seconds);

// A history entry along one axis, at the given instant, with a fresh segment id.
RawEmbedding axisEntry(size_t axis, double timestampSeconds, size_t dimension = speakerEmbeddingSize);

// count entries along the axes firstAxis, firstAxis + 1, …, stamped startSeconds + i × stepSeconds.
std::vector<RawEmbedding> axisHistory(size_t count, size_t firstAxis, double startSeconds, double stepSeconds = 1);

// The entries' timestamps in seconds since the Unix epoch, in history order.
std::vector<double> timestampSeconds(const std::vector<RawEmbedding>& history);

// A profile whose main embedding lies along one axis, with fixed dates.
Speaker axisSpeaker(const std::string& id, size_t axis, float durationSeconds = 1.0f);

}  // namespace tessaro::testing
