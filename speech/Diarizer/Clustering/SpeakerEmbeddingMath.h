#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/Diarizer/Clustering/Speaker.h"

// Arithmetic the speaker profiles, utilities and database share. Private to this folder.
namespace tessaro::speaker_math {

// a + b, held at the 64-bit limits instead of overflowing: update counts and speaker numbers
// may come from decoded profiles.
int64_t saturatingAdd(int64_t a, int64_t b);

float sumOfSquares(const std::vector<float>& embedding);

// Sum of squares above 0.01 (a norm above 0.1); NaN does not qualify.
bool isUsableEmbedding(const std::vector<float>& embedding);

// alpha × current + (1 − alpha) × fresh at every index; both of one length.
std::vector<float> blend(const std::vector<float>& current, const std::vector<float>& fresh, float alpha);

// The unit-length mean of the embeddings as long as the first one; the others are left out.
// Nothing for no embeddings or an empty first one.
std::optional<std::vector<float>> normalizedMean(const std::vector<const std::vector<float>*>& embeddings);
std::optional<std::vector<float>> normalizedMean(const std::vector<RawEmbedding>& history);

// The first history followed by the second; when that holds more than capacity entries, the
// newest capacity of them, newest first (a stable sort: equal timestamps keep their order). A
// capacity below 0 keeps none.
std::vector<RawEmbedding> combineHistories(const std::vector<RawEmbedding>& first,
                                           const std::vector<RawEmbedding>& second, int64_t capacity);

}  // namespace tessaro::speaker_math
