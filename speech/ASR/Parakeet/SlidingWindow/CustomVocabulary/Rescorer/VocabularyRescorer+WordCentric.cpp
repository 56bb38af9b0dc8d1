// The word-centric pass: each transcript word looked up among the vocabulary's terms.
#include <algorithm>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tessaro {

namespace {

// The least similarity of a candidate spanning several words, the same value as in the
// term-centric pass.
constexpr float wordCentricMinSpanSimilarity = 0.55f;
// Up to three following words are gathered, so candidate spans reach at most four words.
constexpr size_t wordCentricMaxAdjacentWords = 3;

// The caller must ensure start + length ≤ pieces.size().
std::string wordCentricJoined(const std::vector<std::string>& pieces, size_t start, size_t length) {
    std::string joined = pieces[start];
    for (size_t k = start + 1; k < start + length; ++k) joined += " " + pieces[k];
    return joined;
}

}  // namespace

// For each word, neighbours are gathered and candidate terms looked up by similarity. The
// candidates are then filtered by term length, tokens, identity with the term, and whether they
// spell another entry. Thresholds are adjusted by the stopword and length-ratio rules, and each
// survivor goes through the acoustic comparison.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    std::optional<WorkingState> state = startPass(tokenTimings, logProbs);
    if (!state) return {transcript, {}, false};
    const std::vector<WordTiming>& words = state->words;
    const std::vector<std::string>& normalized = state->normalizedWords;
    const std::set<std::string>& vocabForms = state->vocabForms;
    const size_t wordCount = words.size();

    std::vector<PendingReplacement> pending;
    // Words inside a span that already has a pending replacement are visited too: overlaps are
    // settled by the finalization.
    for (size_t i = 0; i < wordCount; ++i) {
        if (normalized[i].empty()) continue;
        std::vector<std::string> adjacent;
        // Collection stops at the first empty normalized word, so a span never crosses one.
        for (size_t k = i + 1; k < wordCount && k <= i + wordCentricMaxAdjacentWords && !normalized[k].empty(); ++k) {
            adjacent.push_back(normalized[k]);
        }
        // Every candidate that passes the filters is evaluated, not just the best one, so one word
        // can add several pending entries.
        for (const CandidateMatch& match : findCandidateTermsForWord(normalized[i], adjacent, minSimilarity)) {
            const CustomVocabularyTerm& term = match.term;
            if (isShorterThanMinTermLength(term)) continue;
            const std::vector<int>* tokens = usableTokens(term);
            if (!tokens) continue;
            const auto length = static_cast<size_t>(match.spanLength);
            if (length < 1 || i + length > wordCount) continue;
            const std::string normalizedPhrase = wordCentricJoined(normalized, i, length);
            if (normalizedPhrase == normalizeForSimilarity(term.text())) continue;
            // A phrase that spells a vocabulary form is kept only when that form belongs to this
            // term. The term's forms are rebuilt for each such hit.
            if (vocabForms.contains(normalizedPhrase)) {
                const std::vector<NormalizedForm> termForms = buildNormalizedForms(term);
                const bool isOwnForm = std::any_of(termForms.begin(), termForms.end(), [&](const NormalizedForm& form) {
                    return form.normalized == normalizedPhrase;
                });
                if (!isOwnForm) continue;
            }
            float threshold = minSimilarity;
            if (length > 1) threshold = std::max(threshold, wordCentricMinSpanSimilarity);
            // A single word may have its threshold raised by the length-ratio rule, and a stopword
            // is never replaced on its own; spans go through the stopword-in-span rule instead.
            if (length == 1) {
                threshold = checkLengthRatioRules(normalized[i], term.text(), match.similarity, threshold);
                if (stopwords().contains(normalized[i])) continue;
            } else {
                const std::vector<std::string> spanWords(normalized.begin() + static_cast<std::ptrdiff_t>(i),
                                                         normalized.begin() + static_cast<std::ptrdiff_t>(i + length));
                threshold = checkStopwordRules(normalized[i], static_cast<int>(length), spanWords, term.text(), threshold)
                                .adjustedMinSimilarity;
            }
            if (match.similarity < threshold) continue;
            evaluateSpan(words, i, length, term, *tokens, match.similarity, logProbs, frameDuration, cbw, marginSeconds,
                         pending);
        }
    }
    // Pending entries from every word are settled together, by span length and then similarity.
    return finalizeReplacements(std::move(pending), state->modifiedWords, state->replacedIndices,
                                state->replacements);
}

}  // namespace tessaro
