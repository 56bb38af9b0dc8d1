/*
 * Chooses, among a joint's top-K token ids, the one with the highest logit whose vocabulary piece,
 * once its word-boundary marks are stripped, lies wholly in a preferred script, and reports that
 * token's softmax probability over all K logits. withoutWordBoundaries strips the marks, matches
 * decodes UTF-8 scalars and tests each one with inScript, and filterTopK combines both over the
 * candidate list.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

constexpr std::string_view wordBoundary = "\xE2\x96\x81";

// Latin takes ASCII 0x20–0x7F, U+00A0–U+024F, combining marks U+0300–U+036F and U+1E00–U+1EFF;
// every other script takes the ASCII non-letters plus U+0400–U+04FF.
bool inScript(char32_t c, Script script) {
    const bool ascii = c >= 0x20 && c <= 0x7F;
    if (script == Script::latin) {
        return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
    }
    const bool asciiLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return (ascii && !asciiLetter) || (c >= 0x400 && c <= 0x4FF);
}

}  // namespace

std::string TokenLanguageFilter::withoutWordBoundaries(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        if (piece.substr(i, wordBoundary.size()) == wordBoundary) {
            i += wordBoundary.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    for (size_t i = 0; i < text.size();) {
        if (!inScript(platform::text::nextScalar(text, i), script)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(
    const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    // Ids or logits beyond the shorter list are ignored.
    const size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0 || vocabulary.empty()) return std::nullopt;

    std::optional<size_t> best;
    for (size_t j = 0; j < n; ++j) {
        auto entry = vocabulary.find(topKIds[j]);
        if (entry == vocabulary.end()) continue;
        const std::string text = withoutWordBoundaries(entry->second);
        // A piece that is empty after stripping, such as a lone boundary mark, skips the script
        // test and qualifies.
        if (!text.empty() && !matches(text, preferredScript)) continue;
        // Strictly greater replaces, so ties keep the earlier one and NaN never wins.
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return std::nullopt;

    // The maximum ignores NaN and is subtracted before exp so that large logits do not overflow;
    // an all-NaN or infinite maximum gives probability 0.
    float maxLogit = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < n; ++j) {
        if (!std::isnan(topKLogits[j]) && topKLogits[j] > maxLogit) maxLogit = topKLogits[j];
    }
    const int bestId = topKIds[*best];
    if (!std::isfinite(maxLogit)) return Candidate{bestId, 0.0f};
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - maxLogit);
    // A NaN logit makes the sum NaN, which fails this test.
    if (!(sum > 0.0f)) return Candidate{bestId, 0.0f};
    // For logits [2, 0] with the winner first: exp(0) / (1 + exp(-2)) ≈ 0.88; the cap at 1 absorbs
    // rounding.
    float probability = std::min(std::exp(topKLogits[*best] - maxLogit) / sum, 1.0f);
    if (!(probability >= 0.0f)) probability = 0.0f;
    return Candidate{bestId, probability};
}

}  // namespace tessaro
