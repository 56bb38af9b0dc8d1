/*
 * Builds SortformerConfig values in two ways. The full constructor clamps a caller's values, using
 * saturating arithmetic so the clamps themselves cannot overflow. preset copies one row of a
 * per-variant table over the defaults. isCompatible compares only the sizes that fix a model's
 * input shapes: mel frames per chunk, FIFO length and cache length.
 */
#include "speech/Diarizer/Sortformer/SortformerConfig.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tessaro {

namespace {

// The chunk geometry and queue lengths of each bundle variant, in the catalogue's variant order.
struct SortformerPresetRow {
    int64_t chunkLen, chunkLeftContext, chunkRightContext, fifoLen, spkcacheLen, spkcacheUpdatePeriod;
};
// Rows are looked up by the variant's kind() through at(), so a kind past the sixth row throws
// std::out_of_range.
constexpr std::array<SortformerPresetRow, 6> sortformerPresetRows{{
    {6, 1, 7, 40, 188, 31},      // fastV2
    {6, 1, 7, 40, 188, 31},      // fastV2_1
    {6, 1, 7, 188, 188, 144},    // balancedV2
    {6, 1, 7, 188, 188, 144},    // balancedV2_1
    {340, 1, 40, 40, 188, 340},  // highContextV2
    {340, 1, 40, 40, 188, 340},  // highContextV2_1
}};

// chunkMelFrames(), or nothing when a caller's sizes overflow it (such a configuration fits no
// model).
std::optional<int64_t> checkedChunkMelFrames(const SortformerConfig& config) {
    int64_t sum = 0;
    int64_t product = 0;
    // With the defaults this gives (6 + 1 + 7) × 8 = 112 mel frames.
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &sum) ||
        __builtin_add_overflow(sum, config.chunkRightContext, &sum) ||
        __builtin_mul_overflow(sum, SortformerConfig::subsamplingFactor, &product)) {
        return std::nullopt;
    }
    return product;
}

// a + b and a × b, or the limit of int64_t they pass: a clamp must not overflow before the
// configuration check can refuse the value it was given.
int64_t saturatingSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Signed addition can only overflow when both operands have the same sign, so the sign of b
    // tells which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingProduct(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    // Overflow needs two nonzero factors. Factors of the same sign overflow upward and factors of
    // opposite signs overflow downward.
    return (a > 0) == (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

SortformerConfig::SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant, int64_t chunkLen,
                                   int64_t chunkLeftContext, int64_t chunkRightContext, int64_t fifoLen,
                                   int64_t spkcacheLen, int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                                   float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode)
    : modelVariant(modelVariant),
      chunkLen(std::max<int64_t>(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(std::max(spkcacheLen, saturatingProduct(saturatingSum(spkcacheSilFramesPerSpk, 1), numSpeakers))),
      spkcacheUpdatePeriod(
          std::max(this->chunkLen, std::min(saturatingSum(fifoLen, this->chunkLen), spkcacheUpdatePeriod))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {}

SortformerConfig SortformerConfig::preset(ModelNames::Sortformer::Variant variant) {
    // Only the variant and the six table fields are set. The thresholds, boosts,
    // spkcacheSilFramesPerSpk and debugMode keep their defaults, and the full constructor's clamps
    // are not applied.
    const SortformerPresetRow& row = sortformerPresetRows.at(static_cast<size_t>(variant.kind()));
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = row.chunkLen;
    config.chunkLeftContext = row.chunkLeftContext;
    config.chunkRightContext = row.chunkRightContext;
    config.fifoLen = row.fifoLen;
    config.spkcacheLen = row.spkcacheLen;
    config.spkcacheUpdatePeriod = row.spkcacheUpdatePeriod;
    return config;
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    const auto own = checkedChunkMelFrames(*this);
    // A config whose chunk size overflows is compatible with nothing, not even itself. Only the
    // summed chunk length is compared, so 6 + 1 + 7 and 5 + 2 + 7 both give 112 mel frames and
    // count as compatible. spkcacheUpdatePeriod and the thresholds may differ.
    return own && own == checkedChunkMelFrames(other) && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace tessaro
