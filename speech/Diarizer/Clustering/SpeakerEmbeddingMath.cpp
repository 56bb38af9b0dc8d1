/*
 * Vector and counter helpers shared by Speaker and the speaker database: a usability test, a
 * linear blend, a normalized mean over equal-length embeddings, a capacity-limited merge of two
 * histories, and overflow-clamped addition. None of them keeps state; each returns a new value.
 */
#include "speech/Diarizer/Clustering/SpeakerEmbeddingMath.h"

#include <algorithm>
#include <limits>

#include "platform/dsp/VectorMath.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaro::speaker_math {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    // __builtin_add_overflow (GCC/Clang) reports overflow instead of wrapping. Overflow needs both
    // operands to share a sign, so b's sign tells which limit was passed; for example, max + 1
    // gives max.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

float sumOfSquares(const std::vector<float>& embedding) {
    return platform::dsp::dot(embedding.data(), embedding.data(), embedding.size());
}

// A NaN sum fails the > comparison, so a vector containing NaN is never usable.
bool isUsableEmbedding(const std::vector<float>& embedding) { return sumOfSquares(embedding) > 0.01f; }

std::vector<float> blend(const std::vector<float>& current, const std::vector<float>& fresh, float alpha) {
    std::vector<float> blended(current.size());
    // The loop runs over current's length, so fresh must be at least as long.
    for (size_t i = 0; i < blended.size(); ++i) blended[i] = alpha * current[i] + (1 - alpha) * fresh[i];
    return blended;
}

std::optional<std::vector<float>> normalizedMean(const std::vector<const std::vector<float>*>& embeddings) {
    if (embeddings.empty() || embeddings.front()->empty()) return std::nullopt;
    const size_t dimension = embeddings.front()->size();
    std::vector<float> total(dimension, 0.0f);
    float count = 0;
    for (const auto* embedding : embeddings) {
        if (embedding->size() != dimension) continue;
        for (size_t i = 0; i < dimension; ++i) total[i] += (*embedding)[i];
        count += 1;
    }
    // The first embedding always matches its own dimension, so count is at least 1 and the
    // division never divides by zero. Example: entries of lengths 3, 3 and 4 skip the 4 and divide
    // the sum by 2.
    for (float& value : total) value /= count;
    return VDSPOperations::l2Normalize(total);
}

std::optional<std::vector<float>> normalizedMean(const std::vector<RawEmbedding>& history) {
    std::vector<const std::vector<float>*> embeddings;
    embeddings.reserve(history.size());
    for (const auto& entry : history) embeddings.push_back(&entry.embedding());
    return normalizedMean(embeddings);
}

std::vector<RawEmbedding> combineHistories(const std::vector<RawEmbedding>& first,
                                           const std::vector<RawEmbedding>& second, int64_t capacity) {
    std::vector<RawEmbedding> combined = first;
    combined.insert(combined.end(), second.begin(), second.end());
    const auto kept = static_cast<size_t>(std::max<int64_t>(capacity, 0));
    // Within capacity the order stays first-then-second; only trimming sorts. For example, 30 + 30
    // entries with capacity 50 are sorted newest first and the 10 oldest are dropped.
    if (combined.size() > kept) {
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
        combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(kept), combined.end());
    }
    return combined;
}

}  // namespace tessaro::speaker_math
