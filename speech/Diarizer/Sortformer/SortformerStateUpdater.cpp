/*
 * Folds one model step into a streaming diarization state. Each call checks the prediction and
 * chunk layout, refreshes the FIFO's probabilities and appends the chunk's core frames. Once the
 * FIFO overflows, its oldest frames feed the running silence mean and then move into the speaker
 * cache. When the cache then exceeds spkcacheLen, compression does four things: it scores each
 * cached frame per slot from its probabilities, disables weak or non-speaking frames, boosts the
 * newest frames and each slot's best ones, and keeps the top candidates plus mean-silence rows.
 * The updater holds only its checked configuration, so all changing data lives in the state passed
 * in.
 */
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"

namespace tessaro {

namespace {

constexpr int64_t updaterSlots = SortformerConfig::numSpeakers;
constexpr int64_t updaterDims = SortformerConfig::preEncoderDims;
constexpr float updaterLn2 = 0.6931472f;
constexpr float updaterStrongBoost = 1.3862944f;  // 2 ln 2
// Marks a disabled score: boostTopKScores skips it and getTopKIndices turns it into a disabled
// place.
constexpr float updaterNegativeInfinity = -std::numeric_limits<float>::infinity();

// Forms length messages as the prefix, the count needed, " > ", then the count available.
std::string updaterCountsText(const char* text, int64_t needed, size_t available) {
    return text + std::to_string(needed) + " > " + std::to_string(available);
}

// Int(rate × Float(places)), in single precision and truncated toward zero.
int64_t updaterPlacesOf(float rate, int64_t places) { return static_cast<int64_t>(rate * static_cast<float>(places)); }

// The most model frames any length may span (over 33 minutes): flat cache candidate indices
// (slot × frames + frame) must stay below maxIndex anyway, and below it no size derived from the
// lengths overflows.
constexpr int64_t updaterMaxLength = SortformerConfig::maxIndex / updaterSlots;

}  // namespace

void SortformerStateUpdater::checkConfiguration(const SortformerConfig& config) {
    using platform::foundation::describe;
    // In the order that names the cause first: the clamps derive spkcacheLen from
    // spkcacheSilFramesPerSpk and spkcacheUpdatePeriod from fifoLen and chunkLen.
    const struct {
        const char* field;
        int64_t value;
        int64_t lowest;
    } lengths[] = {{"chunkLen", config.chunkLen, 1},
                   {"chunkLeftContext", config.chunkLeftContext, 0},
                   {"chunkRightContext", config.chunkRightContext, 0},
                   {"fifoLen", config.fifoLen, 0},
                   {"spkcacheSilFramesPerSpk", config.spkcacheSilFramesPerSpk, 0},
                   {"spkcacheLen", config.spkcacheLen, 0},
                   {"spkcacheUpdatePeriod", config.spkcacheUpdatePeriod, 0}};
    // Each length is bounded on both sides and the first failure throws; e.g. chunkLen 0 reports
    // "must be at least 1" and fifoLen −1 reports "must not be negative".
    for (const auto& [field, value, lowest] : lengths) {
        if (value < lowest) {
            throw SortformerError::configurationError(
                std::string(field) + " (" + std::to_string(value) + ") must " +
                (lowest == 0 ? std::string("not be negative") : "be at least " + std::to_string(lowest)));
        }
        if (value > updaterMaxLength) {
            throw SortformerError::configurationError(std::string(field) + " (" + std::to_string(value) +
                                                      ") must be at most " + std::to_string(updaterMaxLength) +
                                                      " model frames");
        }
    }
    // The chunk arrays and the feature buffer grow with the whole chunk.
    if (config.chunkLen + config.chunkLeftContext + config.chunkRightContext > updaterMaxLength) {
        throw SortformerError::configurationError(
            "chunkLen (" + std::to_string(config.chunkLen) + "), chunkLeftContext (" +
            std::to_string(config.chunkLeftContext) + ") and chunkRightContext (" +
            std::to_string(config.chunkRightContext) + ") make a chunk of more than " +
            std::to_string(updaterMaxLength) + " model frames");
    }
    // Every flat candidate index (slot × frames + frame) must stay below maxIndex, the placeholder.
    if (updaterSlots * (config.spkcacheLen + config.fifoLen + config.chunkLen + config.spkcacheSilFramesPerSpk) >
        SortformerConfig::maxIndex) {
        throw SortformerError::configurationError(
            "spkcacheLen (" + std::to_string(config.spkcacheLen) + "), fifoLen (" + std::to_string(config.fifoLen) +
            "), chunkLen (" + std::to_string(config.chunkLen) + ") and spkcacheSilFramesPerSpk (" +
            std::to_string(config.spkcacheSilFramesPerSpk) + ") give cache candidate indices of " +
            std::to_string(SortformerConfig::maxIndex) + " or more");
    }
    // A NaN threshold would silently decide every comparison it is in.
    const std::pair<const char*, float> thresholds[] = {{"silenceThreshold", config.silenceThreshold},
                                                        {"scoresBoostLatest", config.scoresBoostLatest}};
    for (const auto& [field, value] : thresholds) {
        if (!std::isfinite(value)) {
            throw SortformerError::configurationError(std::string(field) + " (" + describe(value) +
                                                      ") must be a finite number");
        }
    }
    // Written as a negated range test so that a NaN threshold, which fails both comparisons, is
    // refused too.
    if (!(config.predScoreThreshold >= 0.0f && config.predScoreThreshold <= 1.0f)) {
        throw SortformerError::configurationError("predScoreThreshold (" + describe(config.predScoreThreshold) +
                                                  ") must lie in 0...1");
    }
    // The cache places per slot left after the silence places, computed as compressSpkcache does;
    // it can be zero or negative when the silence places use up a slot's share.
    const int64_t perSpk = config.spkcacheLen / updaterSlots - config.spkcacheSilFramesPerSpk;
    const std::pair<const char*, float> rates[] = {{"strongBoostRate", config.strongBoostRate},
                                                   {"weakBoostRate", config.weakBoostRate},
                                                   {"minPosScoresRate", config.minPosScoresRate}};
    for (const auto& [field, rate] : rates) {
        const float places = rate * static_cast<float>(perSpk);
        // Keeping the place count below 9e15 in size makes the float-to-int64 conversion in
        // updaterPlacesOf well defined, and the negated comparison also refuses a NaN product.
        if (!std::isfinite(rate) || !(std::fabs(places) < 9.0e15f)) {
            throw SortformerError::configurationError(std::string(field) + " (" + describe(rate) +
                                                      ") must give a finite number of cache places");
        }
    }
}

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {
    // The stored copy is what gets checked, so a constructed updater never holds a configuration
    // that fails.
    checkConfiguration(config_);
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    // For large negative inputs exp overflows to +∞ and the result is exactly 0; for large
    // positive inputs it rounds to 1.
    for (size_t i = 0; i < values.size(); ++i) result[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return result;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int64_t leftContext,
                                                              int64_t rightContext) const {
    if (leftContext < 0 || rightContext < 0) {
        throw SortformerError::invalidState("chunk contexts of " + std::to_string(leftContext) + " and " +
                                            std::to_string(rightContext) + " frames");
    }
    // Lengths before this step; the row layout of preds is measured from them.
    const int64_t c0 = state.spkcacheLength;
    const int64_t q0 = state.fifoLength;

    // The FIFO's probabilities come fresh from every prediction.
    if (q0 > 0) {
        const int64_t need = (c0 + q0) * updaterSlots;
        if (static_cast<int64_t>(preds.size()) < need) {
            throw SortformerError::insufficientPredsLength(
                updaterCountsText("Not enough predictions for FIFO in streaming update: ", need, preds.size()));
        }
        // emplace replaces any earlier FIFO probabilities with rows c0 to c0 + q0 − 1 of preds;
        // e.g. c0 = 3 and q0 = 2 take rows 3 and 4.
        state.fifoPreds.emplace(preds.begin() + c0 * updaterSlots, preds.begin() + need);
    }

    // Counts whole frames only, so a trailing partial frame in chunk is ignored.
    const auto total = static_cast<int64_t>(chunk.size()) / updaterDims;
    const int64_t core = total - leftContext - rightContext;
    // A chunk shorter than its two contexts has no core to place.
    const int64_t needEmbeddings = (leftContext + (core < 0 ? rightContext : core)) * updaterDims;
    // E.g. 10 frames with contexts 4 and 8 give a core of −2, and the message reports (4 + 8) ×
    // preEncoderDims values needed.
    if (core < 0 || static_cast<int64_t>(chunk.size()) < needEmbeddings) {
        throw SortformerError::insufficientChunkLength(
            updaterCountsText("Not enough chunk embeddings for streaming update: ", needEmbeddings, chunk.size()));
    }
    const std::span<const float> chunkEmbs = chunk.subspan(static_cast<size_t>(leftContext * updaterDims),
                                                           static_cast<size_t>(core * updaterDims));

    // Row of the first core frame in preds; e.g. c0 3, q0 2 and a left context of 1 put it at row
    // 6.
    const int64_t base = c0 + q0 + leftContext;
    const int64_t end1 = (base + core) * updaterSlots;
    const int64_t end2 = (base + core + rightContext) * updaterSlots;
    // The message names the part that runs short: the core when even end1 is out of reach,
    // otherwise only the right context.
    if (static_cast<int64_t>(preds.size()) < end2) {
        throw SortformerError::insufficientPredsLength(
            static_cast<int64_t>(preds.size()) >= end1
                ? updaterCountsText("Not enough predictions for tentative predictions in streaming update: ", end2,
                             preds.size())
                : updaterCountsText("Not enough predictions for chunk in streaming update: ", end1, preds.size()));
    }
    std::vector<float> chunkPreds(preds.begin() + base * updaterSlots, preds.begin() + end1);
    std::vector<float> tentativePreds(preds.begin() + end1, preds.begin() + end2);

    // Only the core joins the FIFO; the context frames are not stored.
    state.fifo.insert(state.fifo.end(), chunkEmbs.begin(), chunkEmbs.end());
    state.fifoLength = q0 + core;
    // When q0 was 0 no refresh happened above, so the list is created here if it is still absent.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), chunkPreds.begin(), chunkPreds.end());

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least spkcacheUpdatePeriod frames and at least the overflow, but never more than
        // the FIFO holds; e.g. fifoLen 10, period 4 and 12 frames pop 4 and leave 8, while period
        // 0 pops only the 2 extra frames.
        const int64_t popOut =
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        // Copies are taken before the erase because the silence profile and the cache both need
        // the popped rows afterwards.
        const std::vector<float> popEmbs(state.fifo.begin(), state.fifo.begin() + popOut * updaterDims);
        const std::vector<float> popPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popOut * updaterSlots);
        // Only popped frames feed the silence mean, so each frame is counted once, when it leaves
        // the FIFO.
        updateSilenceProfile(state, popEmbs, popPreds, popOut);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popOut * updaterDims);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popOut * updaterSlots);
        state.fifoLength -= popOut;

        state.spkcache.insert(state.spkcache.end(), popEmbs.begin(), popEmbs.end());
        state.spkcacheLength += popOut;
        // Cache probabilities are kept up to date only once they exist; before the first
        // compression they are rebuilt from preds below.
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popPreds.begin(), popPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The model's view of the frames already cached, then the frames just spilled.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + c0 * updaterSlots);
                cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            // Afterwards the cache holds exactly spkcacheLen frames with matching probabilities.
            compressSpkcache(state);
        }
    }
    // Both probability lists are copies taken out of preds, so the result does not depend on the
    // caller's buffer.
    return {std::move(chunkPreds), std::move(tentativePreds), updaterSlots};
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
    // Clamped to the profile's size: after cleanup empties the profile, no mean is updated,
    // although silent frames are still counted.
    const auto dims = static_cast<int64_t>(std::min<size_t>(updaterDims, state.meanSilenceEmbedding.size()));
    for (int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        // Sums the frame's slot probabilities, stopping early if preds runs out.
        for (int64_t s = 0; s < updaterSlots && i * updaterSlots + s < static_cast<int64_t>(preds.size()); ++s) sum += preds[i * updaterSlots + s];
        // The negation makes a NaN sum count as not silent.
        if (!(sum < config_.silenceThreshold)) continue;
        const auto n = static_cast<float>(state.silenceFrameCount);
        for (int64_t d = 0; d < dims && i * updaterDims + d < static_cast<int64_t>(embs.size()); ++d) {
            float& mean = state.meanSilenceEmbedding[static_cast<size_t>(d)];
            // Incremental mean: with n = 3, a mean of 2 and a new value of 6, it becomes (2 × 3 +
            // 6) / 4 = 3.
            mean = (mean * n + embs[i * updaterDims + d]) / (n + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    // Without tracked probabilities there is nothing to rank, so the cache is left unchanged.
    if (!state.spkcachePreds) return;
    const int64_t n = state.spkcacheLength;
    const std::vector<float>& cachePreds = *state.spkcachePreds;
    // Embeddings and probabilities must both describe exactly spkcacheLength frames before any row
    // is indexed.
    if (static_cast<int64_t>(cachePreds.size()) != n * updaterSlots || static_cast<int64_t>(state.spkcache.size()) != n * updaterDims) {
        throw SortformerError::invalidState("the speaker cache holds " + std::to_string(n) + " frames with " +
                                            std::to_string(state.spkcache.size()) + " embedding values and " +
                                            std::to_string(cachePreds.size()) + " probabilities");
    }
    const int64_t silencePlaces = config_.spkcacheSilFramesPerSpk;
    // E.g. spkcacheLen 188 with 4 slots and 3 silence places gives 44 places per slot, and a rate
    // of 0.75 then gives 33 places for the strong boost.
    const int64_t perSpk = config_.spkcacheLen / updaterSlots - silencePlaces;
    const int64_t strongK = updaterPlacesOf(config_.strongBoostRate, perSpk);
    const int64_t weakK = updaterPlacesOf(config_.weakBoostRate, perSpk);
    const int64_t minPos = updaterPlacesOf(config_.minPosScoresRate, perSpk);

    // Disabled scores are −∞, and adding any finite boost to them keeps them −∞, so no later step
    // revives them.
    std::vector<float> scores = disableLowScores(cachePreds, getLogPredScores(cachePreds, n), n, minPos);
    // The frames that arrived in this spill lie beyond the cache size.
    for (int64_t f = config_.spkcacheLen; f < n; ++f) {
        for (int64_t s = 0; s < updaterSlots; ++s) scores[f * updaterSlots + s] += config_.scoresBoostLatest;
    }
    if (n >= 1) {
        // The strong boost goes first, so the weak boost's top-k already sees it, and a frame in
        // both sets gets both boosts; k is capped at n.
        if (strongK >= 1) scores = boostTopKScores(std::move(scores), n, std::min(n, strongK), updaterStrongBoost);
        if (weakK >= 1) scores = boostTopKScores(std::move(scores), n, std::min(n, weakK), updaterLn2);
    }
    // The silence places score +∞, so every one of them is kept.
    scores.resize(static_cast<size_t>((n + silencePlaces) * updaterSlots), std::numeric_limits<float>::infinity());
    // The candidates are the n real frames plus the silence places, and the spkcacheLen best
    // become the new cache.
    const TopKIndices selected = getTopKIndices(scores, n + silencePlaces, config_.spkcacheLen);

    // Zero-filled, so every disabled row has zero probabilities, and its embedding stays zero if
    // the silence mean is empty.
    std::vector<float> cache(static_cast<size_t>(config_.spkcacheLen * updaterDims), 0.0f);
    std::vector<float> predictions(static_cast<size_t>(config_.spkcacheLen * updaterSlots), 0.0f);
    // Rows follow the sorted selection, so the new cache is grouped by slot with each slot's
    // frames in time order; a frame chosen for two slots appears twice.
    for (size_t j = 0; j < selected.indices.size(); ++j) {
        float* row = cache.data() + j * updaterDims;
        // Disabled places, both silence places and unusable candidates, take the mean silence
        // embedding.
        if (selected.isDisabled[j]) {
            std::copy_n(state.meanSilenceEmbedding.begin(),
                        std::min<size_t>(updaterDims, state.meanSilenceEmbedding.size()), row);
            continue;
        }
        const int64_t from = selected.indices[j];
        std::copy_n(state.spkcache.begin() + from * updaterDims, updaterDims, row);
        std::copy_n(cachePreds.begin() + from * updaterSlots, updaterSlots, predictions.begin() + static_cast<int64_t>(j) * updaterSlots);
    }
    state.spkcache = std::move(cache);
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcachePreds = std::move(predictions);
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
    const float threshold = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<size_t>(frameCount * updaterSlots));
    float logP[updaterSlots];
    float log1mP[updaterSlots];
    for (int64_t f = 0; f < frameCount; ++f) {
        float rowSum = 0.0f;
        for (int64_t s = 0; s < updaterSlots; ++s) {
            const float p = preds[f * updaterSlots + s];
            // For a positive threshold, flooring p keeps ln finite, and capping p at 1 − threshold
            // keeps log1p's argument above −1; e.g. with threshold 0.25, p = 0.1 scores as ln
            // 0.25.
            logP[s] = std::log(std::max(p, threshold));
            log1mP[s] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - threshold));
            // rowSum covers every slot, including this one; subtracting log1mP[s] below removes
            // the slot's own term.
            rowSum += log1mP[s];
        }
        // E.g. with threshold 0.25, p = 0.8 for this slot and 0.1 for three others gives ln 0.8 +
        // 3 ln 0.9 + ln 2 ≈ −0.223 − 0.316 + 0.693 ≈ 0.154.
        for (int64_t s = 0; s < updaterSlots; ++s) scores[f * updaterSlots + s] = logP[s] - log1mP[s] + updaterLn2 + rowSum;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            int64_t frameCount, int64_t minPosScores) const {
    // Per slot, counts the speaking frames (p > 0.5) whose score is positive.
    int64_t posCount[updaterSlots] = {};
    for (int64_t f = 0; f < frameCount; ++f) {
        for (int64_t s = 0; s < updaterSlots; ++s) {
            if (preds[f * updaterSlots + s] > 0.5f && scores[f * updaterSlots + s] > 0.0f) ++posCount[s];
        }
    }
    for (int64_t f = 0; f < frameCount; ++f) {
        for (int64_t s = 0; s < updaterSlots; ++s) {
            float& score = scores[f * updaterSlots + s];
            // Non-speaking frames are always disabled, but non-positive scores only when the slot
            // has at least minPosScores positive ones; e.g. minPosScores 5 with 3 positive frames
            // keeps that slot's weak frames.
            if (preds[f * updaterSlots + s] <= 0.5f) {
                score = updaterNegativeInfinity;
            } else if (score <= 0.0f && posCount[s] >= minPosScores) {
                score = updaterNegativeInfinity;
            }
        }
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                                           float scaleFactor) const {
    // One slot's best scores so far, in descending order, each with its frame.
    struct Kept {
        float score;
        int64_t frame;
    };
    std::vector<Kept> kept;
    kept.reserve(static_cast<size_t>(std::max<int64_t>(k, 0)) + 1);
    for (int64_t s = 0; s < updaterSlots; ++s) {
        kept.clear();
        for (int64_t f = 0; f < frameCount; ++f) {
            const float score = scores[f * updaterSlots + s];
            // Disabled and NaN scores are never boosted.
            if (score == updaterNegativeInfinity || std::isnan(score)) continue;
            // Callers pass k ≥ 1, as compressSpkcache does, so kept is never empty once it counts
            // as full.
            const bool isFull = static_cast<int64_t>(kept.size()) >= k;
            // A later frame displaces a kept one only with a strictly higher score.
            if (isFull && !(score > kept.back().score)) continue;
            if (isFull) kept.pop_back();
            // A greater-than comparison puts the new entry after all equal scores, so among ties
            // the earlier frame stays ahead and the latest one is popped first.
            const auto at = std::upper_bound(kept.begin(), kept.end(), score,
                                             [](float value, const Kept& entry) { return value > entry.score; });
            kept.insert(at, {score, f});
        }
        // Boosts are added only after the slot's scan, so they cannot change which frames that
        // slot picks.
        for (const Kept& entry : kept) scores[entry.frame * updaterSlots + s] += scaleFactor;
    }
    return scores;
}

SortformerStateUpdater::TopKIndices SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                           int64_t frameCount, int64_t k) const {
    // A k below 1 gives empty indices and flags.
    if (k < 1) return {};
    // m caps the list at the number of real candidates; the rest of the k places is padded below.
    const int64_t m = std::min(frameCount * updaterSlots, k);
    struct Candidate {
        float value;
        int64_t flatIndex;
    };
    std::vector<Candidate> kept;
    kept.reserve(static_cast<size_t>(m) + 1);
    // Slot by slot, frame by frame: among equal values the lower slot, then the earlier frame, wins.
    for (int64_t s = 0; s < updaterSlots; ++s) {
        for (int64_t f = 0; f < frameCount; ++f) {
            float value = scores[f * updaterSlots + s];
            if (std::isnan(value)) value = updaterNegativeInfinity;  // a score that means nothing is not usable
            const bool isFull = static_cast<int64_t>(kept.size()) >= m;
            if (isFull && !(value > kept.back().value)) continue;
            if (isFull) kept.pop_back();
            const auto at = std::upper_bound(kept.begin(), kept.end(), value,
                                             [](float v, const Candidate& entry) { return v > entry.value; });
            // The flat index s × frameCount + f is slot-major, so sorting orders the result by
            // slot, then by frame.
            kept.insert(at, {value, s * frameCount + f});
        }
    }
    TopKIndices result;
    result.indices.reserve(static_cast<size_t>(k));
    for (const Candidate& candidate : kept) {
        // −∞ winners and the padding become maxIndex, which the configuration check keeps above
        // every real flat index, so they sort last.
        result.indices.push_back(candidate.value == updaterNegativeInfinity ? SortformerConfig::maxIndex : candidate.flatIndex);
    }
    result.indices.resize(static_cast<size_t>(k), SortformerConfig::maxIndex);
    std::sort(result.indices.begin(), result.indices.end());
    result.isDisabled.resize(result.indices.size());
    // Rows from frameCount − spkcacheSilFramesPerSpk on are the silence places that
    // compressSpkcache appends.
    const int64_t firstSilencePlace = frameCount - config_.spkcacheSilFramesPerSpk;
    for (size_t j = 0; j < result.indices.size(); ++j) {
        int64_t& index = result.indices[j];
        bool isDisabled = index == SortformerConfig::maxIndex;
        if (!isDisabled) {
            // Reduces the index to a frame; e.g. with frameCount 10, flat index 23 is frame 3 of
            // slot 2, and with 2 silence places flat index 19 is frame 9, which is disabled.
            index %= frameCount;
            isDisabled = index >= firstSilencePlace;
        }
        result.isDisabled[j] = isDisabled;
        // Disabled places point at frame 0, so indexing with them stays in range.
        if (isDisabled) index = 0;
    }
    return result;
}

}  // namespace tessaro
