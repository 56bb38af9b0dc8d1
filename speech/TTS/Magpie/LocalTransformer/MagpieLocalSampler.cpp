/*
 * Turns a decoder hidden state into one frame of audio codes. For each codebook in turn, it reruns
 * the local transformer over the positions built so far, reads that codebook's logits at the last
 * position, and optionally mixes them with an unconditional pass. It then masks forbidden ids and
 * draws one code with top-k, temperature and the caller's generator. The drawn code's embedding,
 * projected to localDim, becomes the next position. topKThreshold supplies the cut-off that
 * sampleTopK uses for truncation.
 */
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalSampler.h"

#include <cmath>
#include <limits>
#include <string>

#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace {

// Masking a logit with this makes its softmax weight exactly 0 once the maximum is subtracted.
constexpr float samplerNegativeInfinity = -std::numeric_limits<float>::infinity();

[[noreturn]] void failLocalSampler(const std::string& what) { throw MagpieError::inferenceFailed("sampler", what); }

// Min-heap sift-down: heap[0] stays the smallest of the values kept.
void topKSiftDown(std::vector<float>& heap, size_t index) {
    const size_t count = heap.size();
    while (true) {
        const size_t left = 2 * index + 1;
        const size_t right = left + 1;
        size_t smallest = index;
        if (left < count && heap[left] < heap[smallest]) smallest = left;
        if (right < count && heap[right] < heap[smallest]) smallest = right;
        if (smallest == index) return;
        std::swap(heap[index], heap[smallest]);
        index = smallest;
    }
}

// The first index of the largest value, 0 for fewer than two values.
int64_t firstLargestLogitIndex(std::span<const float> values) {
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        // Strict comparison, so a tie keeps the earlier index.
        if (values[i] > values[best]) best = i;
    }
    return static_cast<int64_t>(best);
}

}  // namespace

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       std::shared_ptr<const EmbeddingTables> audioEmbeddings)
    : lt_(std::move(localTransformer)), audioEmbeddings_(std::move(audioEmbeddings)) {
    const auto& w = lt_.weights();
    const size_t tables = audioEmbeddings_ ? audioEmbeddings_->size() : 0;
    // Extra tables are accepted; only fewer than numCodebooks fail.
    if (tables < static_cast<size_t>(w.numCodebooks)) {
        failLocalSampler(std::to_string(tables) + " audio embedding tables for " + std::to_string(w.numCodebooks) +
                         " codebooks");
    }
    // Each table must be exactly one dModel-wide row per code, so row code*dModel stays inside it;
    // with the defaults that is 2024 x 768 = 1,554,432 values.
    const size_t tableSize = static_cast<size_t>(w.numCodesPerCodebook) * static_cast<size_t>(w.dModel);
    for (int c = 0; c < w.numCodebooks; ++c) {
        const size_t size = (*audioEmbeddings_)[static_cast<size_t>(c)].size();
        if (size != tableSize) {
            failLocalSampler("audio embedding table " + std::to_string(c) + " holds " + std::to_string(size) +
                             " values, expected " + std::to_string(tableSize));
        }
    }
}

std::vector<int32_t> MagpieLocalSampler::sample(std::span<const float> decoderHidden,
                                                std::optional<std::span<const float>> uncondDecoderHidden,
                                                bool forbidEos, const MagpieSynthesisOptions& options,
                                                MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    // A cfgScale of exactly 1.0 would give scale*cond + 0*uncond, so the second pass is skipped
    // rather than computed.
    const bool isGuided = uncondDecoderHidden.has_value() && options.cfgScale != 1.0f;
    const float scale = options.cfgScale;

    std::vector<float> conditional = lt_.projectInput(decoderHidden);
    std::vector<float> unconditional;
    if (isGuided) unconditional = lt_.projectInput(*uncondDecoderHidden);

    // The built-in special ids, not those of the loaded configuration.
    const auto& alwaysForbidden = MagpieConstants::forbiddenAudioIds;
    // The end code is added only on request, so it stays drawable once forbidEos is false.
    std::vector<int32_t> forbidden(alwaysForbidden.begin(), alwaysForbidden.end());
    if (forbidEos) forbidden.push_back(MagpieConstants::audioEosId);

    const auto local = static_cast<size_t>(w.localDim);
    const auto dModel = static_cast<size_t>(w.dModel);
    std::vector<int32_t> codes;
    codes.reserve(static_cast<size_t>(w.numCodebooks));
    // Codebook c sees c+1 positions: the projected hidden state, then one projected embedding per
    // code already drawn.
    for (int c = 0; c < w.numCodebooks; ++c) {
        const auto lastOf = [&](const std::vector<float>& sequence) {
            // The whole prefix is recomputed for each codebook; output position c holds the
            // layer's view of the newest position.
            const auto output = lt_.forward(sequence, c + 1);
            return lt_.codebookLogits(std::span(output).subspan(static_cast<size_t>(c) * local, local), c);
        };
        std::vector<float> logits = lastOf(conditional);
        if (isGuided) {
            const std::vector<float> uncondLogits = lastOf(unconditional);
            for (size_t k = 0; k < logits.size(); ++k) {
                // Classifier-free guidance, e.g. scale 2 gives 2*cond - uncond, pushing away from
                // the unconditional logits.
                logits[k] = scale * logits[k] + (1.0f - scale) * uncondLogits[k];
            }
        }
        for (const int32_t id : forbidden) {
            const auto index = static_cast<size_t>(id);
            // Ids outside the logits, such as 2017 with fewer codes per codebook, are skipped
            // rather than written.
            if (id >= 0 && index < logits.size()) logits[index] = samplerNegativeInfinity;
        }
        const int64_t code = sampleTopK(logits, options.topK, options.temperature, rng);
        codes.push_back(static_cast<int32_t>(code));
        // The last code needs no embedding, as no further codebook reads it.
        if (c + 1 == w.numCodebooks) break;

        // Both passes condition on the same drawn code.
        const float* row = (*audioEmbeddings_)[static_cast<size_t>(c)].data() + static_cast<size_t>(code) * dModel;
        const auto projected = lt_.projectInput(std::span(row, dModel));
        conditional.insert(conditional.end(), projected.begin(), projected.end());
        if (isGuided) unconditional.insert(unconditional.end(), projected.begin(), projected.end());
    }
    return codes;
}

// Truncates a copy of the logits to the top k, scales by the temperature and normalises a softmax
// before the draw; the caller's logits are left unchanged.
int64_t MagpieLocalSampler::sampleTopK(std::span<const float> logits, int topK, float temperature,
                                       MagpieSamplerRng& rng) {
    std::vector<float> working(logits.begin(), logits.end());
    // A topK below 1 or at least the count keeps every logit.
    if (topK >= 1 && static_cast<size_t>(topK) < working.size()) {
        const float threshold = topKThreshold(working, static_cast<size_t>(topK));
        // Counts how many slots remain for values equal to the threshold after all strictly larger
        // values. For example, with {5,3,3,1} and k=2 the threshold is 3, so index 1 is kept while
        // indices 2 and 3 are masked.
        int64_t remaining = topK;
        for (const float value : working) {
            if (value > threshold) --remaining;
        }
        for (float& value : working) {
            if (value > threshold) continue;
            if (value == threshold && remaining > 0) {
                --remaining;
                continue;
            }
            value = samplerNegativeInfinity;
        }
    }
    // A zero or negative temperature becomes 1e-8, which makes the draw almost greedy.
    const float divisor = temperature > 1e-8f ? temperature : 1e-8f;
    for (float& value : working) value /= divisor;

    // Subtracting the maximum keeps every exp at or below 1. If every value is negative infinity,
    // the differences are NaN and the fallback runs; an empty input gives a total of 0 and returns
    // 0.
    float maximum = working.empty() ? 0.0f : samplerNegativeInfinity;
    for (const float value : working) maximum = std::max(maximum, value);
    float total = 0.0f;
    for (float& value : working) {
        value = std::exp(value - maximum);
        total += value;
    }
    if (total > 0 && std::isfinite(total)) {
        const float inverse = 1.0f / total;
        for (float& value : working) value *= inverse;
        return rng.numpyChoice(working);
    }
    // Uses the raw logits, whose largest entry always survives top-k, and consumes nothing from
    // the generator.
    return firstLargestLogitIndex(logits);
}

// Keeps the k largest values seen in a min-heap of size k, so the root ends as the k-th largest,
// in O(n log k). For example, {4,9,1,7} with k=2 builds {4,9}, skips 1, replaces 4 with 7 and
// returns 7.
float MagpieLocalSampler::topKThreshold(std::span<const float> values, size_t k) {
    if (k == 0 || k > values.size()) {
        failLocalSampler("top-k threshold of rank " + std::to_string(k) + " among " + std::to_string(values.size()) +
                         " values");
    }
    std::vector<float> heap(values.begin(), values.begin() + static_cast<ptrdiff_t>(k));
    // Heapifies from index k/2-1 down to 0; for k=1 the loop does not run.
    for (size_t i = k / 2; i-- > 0;) topKSiftDown(heap, i);
    for (size_t i = k; i < values.size(); ++i) {
        if (values[i] > heap[0]) {
            heap[0] = values[i];
            topKSiftDown(heap, 0);
        }
    }
    return heap[0];
}

}  // namespace tessaro
