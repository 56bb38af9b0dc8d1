#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Diarizer/Sortformer/StreamingUpdateResult.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Folds one model step into the streaming state: the chunk's core joins the FIFO, an overfull
// FIFO spills its oldest frames into the speaker cache (feeding the silence profile), and an
// overfull cache is compressed back to spkcacheLen frames keeping each slot's most telling frames
// and a few mean-silence places. Keeps no state of its own.
//
// Probability arrays hold numSpeakers values per frame and embedding arrays preEncoderDims values
// per frame, frame-major. A model step's predictions are the cache frames, the FIFO frames (both as
// they were before the step), then the chunk's left context, core and right context.
class SortformerStateUpdater {
public:
    struct TopKIndices {
        std::vector<int64_t> indices;
        std::vector<bool> isDisabled;
    };

    // Refuses what checkConfiguration refuses.
    explicit SortformerStateUpdater(const SortformerConfig& config);

    // Throws SortformerError::configurationError naming the field for a configuration the
    // diarizer cannot work with: a negative length or one past maxIndex / numSpeakers (24999)
    // model frames, a chunk longer than that, a cache so large that flat candidate indices reach
    // maxIndex, a silence threshold or latest-frame boost that is not finite, a prediction score
    // threshold outside 0...1, or boost rates whose place counts are not finite integers. Every
    // size derived from a configuration that passes fits in 64 bits.
    static void checkConfiguration(const SortformerConfig& config);

    // leftContext and rightContext are model frames. Throws insufficientPredsLength or
    // insufficientChunkLength (also for a chunk shorter than its two contexts); a failure in the
    // first check leaves the state untouched, a later one leaves only the FIFO probabilities
    // refreshed.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int64_t leftContext,
                                          int64_t rightContext) const;

    // The logistic function of each element.
    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of the update, for whoever wants to look at them one by one.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    // ln p(slot) + Σ other slots ln(1 − p) + ln 2 per frame and slot, each probability term
    // floored at predScoreThreshold; preds holds frameCount rows.
    std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
    // −∞ where a slot does not speak (p ≤ 0.5), and for non-positive scores of a slot that has at
    // least minPosScores positive ones.
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores, int64_t frameCount,
                                        int64_t minPosScores) const;
    // Adds scaleFactor to each slot's k best finite scores (the earlier frame wins a tie).
    std::vector<float> boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                       float scaleFactor) const;
    // The k best (slot, frame) candidates over frameCount frames (the silence places included) as
    // frames in ascending order of slot, then frame; unusable candidates (−∞, silence places, or
    // beyond the candidates) are disabled with index 0.
    TopKIndices getTopKIndices(std::span<const float> scores, int64_t frameCount, int64_t k) const;

    const SortformerConfig& config() const { return config_; }

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace tessaro
