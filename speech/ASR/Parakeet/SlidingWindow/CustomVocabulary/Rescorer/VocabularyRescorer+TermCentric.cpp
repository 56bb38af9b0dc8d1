// The term-centric pass: each vocabulary term looked for in the transcript, as a phrase of two to
// four words or as one word (alone or glued to the words after it). Also the start and the end
// that both passes share.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tessaro {

namespace {

// Glued readings are tried only for terms of at least these many characters.
constexpr size_t termCentricMinGlue2Characters = 4;
// Glued readings of three words are tried only for terms of at least these many characters.
constexpr size_t termCentricMinGlue3Characters = 8;
// A following word this close to a form is the term itself and is not glued to its neighbour.
constexpr float termCentricNeighbourIsTerm = 0.9f;
// The least similarity of a candidate spanning several words.
constexpr float termCentricMinSpanSimilarity = 0.55f;

// The span's words as transcribed, joined by one space.
std::string termCentricSpanPhrase(const std::vector<VocabularyRescorer::WordTiming>& words, size_t start,
                                  size_t length) {
    // Uses the words as transcribed, so the phrase keeps their casing. The caller must ensure
    // length ≥ 1 and start + length ≤ words.size().
    std::string phrase = words[start].word;
    for (size_t k = start + 1; k < start + length; ++k) phrase += " " + words[k].word;
    return phrase;
}

}  // namespace

// CTC token ids are preferred over tokenIds whenever they are present, so an empty CTC list is
// chosen over tokenIds and yields null, just as a missing list does.
const std::vector<int>* VocabularyRescorer::usableTokens(const CustomVocabularyTerm& term) {
    const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    return ids && !ids->empty() ? &*ids : nullptr;
}

bool VocabularyRescorer::isShorterThanMinTermLength(const CustomVocabularyTerm& term) const {
    // A negative minimum counts as 0, so no term is skipped. With a minimum of 4, "API" (3
    // characters) is skipped.
    const auto minLength = static_cast<size_t>(std::max(vocabulary_.minTermLength, 0));
    return rescorer_text::characterCount(term.text()) < minLength;
}

// Builds the candidate for words [start, start + length), timed from the start of its first word
// to the end of its last word, and runs the acoustic comparison. Only a result that asks for
// replacement reaches pending; a rejected span leaves no trace.
void VocabularyRescorer::evaluateSpan(const std::vector<WordTiming>& words, size_t start, size_t length,
                                      const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                                      float similarity, const CtcLogProbMatrix& logProbs, double frameDuration,
                                      float cbw, double marginSeconds, std::vector<PendingReplacement>& pending) const {
    CTCMatchCandidate candidate;
    candidate.originalPhrase = termCentricSpanPhrase(words, start, length);
    candidate.vocabTerm = term.text();
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int>(length);
    for (size_t k = start; k < start + length; ++k) candidate.spanIndices.push_back(static_cast<int>(k));
    candidate.spanStartTime = words[start].startTime;
    candidate.spanEndTime = words[start + length - 1].endTime;
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    // The similarity is stored on the pending entry as well, because finalization sorts by that
    // copy.
    if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
}

// Returns nothing when there are no words or no frames, and the caller then returns the transcript
// unchanged. normalizedWords matches words index for index. modifiedWords starts as a copy for
// finalization to edit; replacedIndices and replacements start empty.
std::optional<VocabularyRescorer::WorkingState> VocabularyRescorer::startPass(
    const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs) const {
    WorkingState state;
    state.words = buildWordTimings(tokenTimings);
    if (state.words.empty() || logProbs.empty()) return std::nullopt;
    state.normalizedWords.reserve(state.words.size());
    for (const WordTiming& word : state.words) state.normalizedWords.push_back(normalizeForSimilarity(word.word));
    state.vocabForms = buildVocabularyNormalizedSet();
    state.modifiedWords = state.words;
    return state;
}

// Applies the pending entries greedily, in sorted order, so that each word index is replaced at
// most once. Example: a span {3} with similarity 0.8 and a span {3, 4} with similarity 0.9 sort
// with {3} first; {3} is applied and {3, 4} is dropped as overlapping. The output text is rebuilt
// from modifiedWords joined by single spaces, even when nothing was replaced.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements) {
    // Shortest span first, then most similar; where a one-word replacement overlaps a longer one,
    // the one-word replacement is applied.
    std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(),
                     [](const PendingReplacement& a, const PendingReplacement& b) {
                         if (a.candidate.spanLength != b.candidate.spanLength) {
                             return a.candidate.spanLength < b.candidate.spanLength;
                         }
                         return a.similarity > b.similarity;
                     });
    for (const PendingReplacement& pending : pendingReplacements) {
        const std::vector<int>& span = pending.candidate.spanIndices;
        const bool overlaps = std::any_of(span.begin(), span.end(), [&](int index) {
            return replacedIndices.contains(index);
        });
        // An empty span has no word to carry the replacement, so it is skipped.
        if (overlaps || span.empty()) continue;
        for (size_t k = 0; k < span.size(); ++k) {
            // The first word of the span carries the replacement text, and the rest are emptied so
            // that the join below leaves them out.
            modifiedWords[static_cast<size_t>(span[k])].word = k == 0 ? pending.result.replacement : std::string();
            replacedIndices.insert(span[k]);
        }
        replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore,
                                pending.result.replacement, pending.result.boostedVocabScore, true,
                                pending.result.reason});
    }
    RescoreOutput output;
    for (const WordTiming& word : modifiedWords) {
        if (word.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += word.word;
    }
    output.replacements = replacements;
    // Decided by the replacement list, so a pass whose candidates were all dropped for overlap
    // reports no change.
    output.wasModified = !replacements.empty();
    return output;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    std::optional<WorkingState> state = startPass(tokenTimings, logProbs);
    if (!state) return {transcript, {}, false};
    const std::vector<WordTiming>& words = state->words;
    const std::vector<std::string>& normalized = state->normalizedWords;
    const std::set<std::string>& vocabForms = state->vocabForms;
    const size_t wordCount = words.size();
    // Per-word flags are computed once here and reused for every term.
    std::vector<bool> isStopword(wordCount);
    std::vector<bool> isVocabForm(wordCount);
    for (size_t i = 0; i < wordCount; ++i) {
        isStopword[i] = stopwords().contains(normalized[i]);
        isVocabForm[i] = vocabForms.contains(normalized[i]);
    }
    // Example: minSimilarity 0.5 gives 0.55 for multi-word spans, and 0.7 stays 0.7.
    const float spanThreshold = std::max(minSimilarity, termCentricMinSpanSimilarity);

    std::vector<PendingReplacement> pending;
    const auto evaluate = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens, size_t start,
                              size_t length, float similarity) {
        evaluateSpan(words, start, length, term, tokens, similarity, logProbs, frameDuration, cbw, marginSeconds,
                     pending);
    };

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        // Work runs as terms × words × forms, so each early skip saves a full scan of the
        // transcript.
        if (isShorterThanMinTermLength(term)) continue;
        const size_t termLength = rescorer_text::characterCount(term.text());
        const std::vector<int>* tokens = usableTokens(term);
        if (!tokens) continue;
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        // A span or word already spelled as the term itself is never replaced.
        const std::string termKey = normalizeForSimilarity(term.text());
        std::set<std::string> termForms;
        std::vector<const NormalizedForm*> multiWordForms;
        std::vector<const NormalizedForm*> oneWordForms;
        for (const NormalizedForm& form : forms) {
            termForms.insert(form.normalized);
            (form.wordCount >= 2 ? multiWordForms : oneWordForms).push_back(&form);
        }
        // A span that is exactly another entry's form is left alone, so one term never overwrites
        // another.
        const auto spellsOtherEntry = [&](const std::string& key) {
            return vocabForms.contains(key) && !termForms.contains(key);
        };

        if (!multiWordForms.empty()) {
            int maxWordCount = 0;
            int minWordCount = std::numeric_limits<int>::max();
            for (const NormalizedForm* form : multiWordForms) {
                maxWordCount = std::max(maxWordCount, form->wordCount);
                minWordCount = std::min(minWordCount, form->wordCount);
            }
            // Spans run from the shortest phrase form up to the longest plus one, capped at 4
            // words. Forms of 2 and 3 words give spans 2–4; a 4-word form gives only span 4.
            const size_t maxSpan = static_cast<size_t>(std::min(maxWordCount + 1, 4));
            const size_t minSpan = static_cast<size_t>(std::max(minWordCount, 2));
            // Every phrase form has five words or more: no span can hold it, and the term is left out.
            if (minSpan > maxSpan) continue;
            // The span length is also bounded by the transcript's word count, so a short
            // transcript tries fewer lengths.
            for (size_t length = minSpan; length <= std::min(maxSpan, wordCount); ++length) {
                for (size_t start = 0; start + length <= wordCount; ++start) {
                    const std::string key = normalizeForSimilarity(termCentricSpanPhrase(words, start, length));
                    if (key.empty() || key == termKey || spellsOtherEntry(key)) continue;
                    // Exact from minSimilarity up, which is all the threshold below can tell apart.
                    float best = 0;
                    for (const NormalizedForm* form : multiWordForms) {
                        best = std::max(best, rescorer_text::similarityAtLeast(key, form->normalized, minSimilarity));
                    }
                    // No stopword or length rule here: a phrase form is specific enough.
                    if (best < spanThreshold) continue;
                    // The best form similarity travels with the candidate and later orders the
                    // pending entries.
                    evaluate(term, *tokens, start, length, best);
                }
            }
        }

        if (oneWordForms.empty()) continue;
        // Readings below minSimilarity are never kept, whichever of them looks best: they need
        // not be exact, which spares most of the distance computations.
        const auto bestOver = [&](const std::string& text) {
            float best = 0;
            for (const NormalizedForm* form : oneWordForms) {
                best = std::max(best, rescorer_text::similarityAtLeast(text, form->normalized, minSimilarity));
            }
            return best;
        };
        // True when the text is at least 0.9 similar to a one-word form; such a neighbour is left
        // to match on its own instead of being glued.
        const auto isTermItself = [&](const std::string& text) {
            return std::any_of(oneWordForms.begin(), oneWordForms.end(), [&](const NormalizedForm* form) {
                return rescorer_text::similarityAtLeast(text, form->normalized, termCentricNeighbourIsTerm) >=
                       termCentricNeighbourIsTerm;
            });
        };
        for (size_t i = 0; i < wordCount; ++i) {
            const std::string& word = normalized[i];
            // Skips empty words, words already spelled as the term, and words that spell another
            // entry's form.
            if (word.empty() || word == termKey || (isVocabForm[i] && !termForms.contains(word))) continue;
            float best = bestOver(word);
            size_t span = 1;
            // Both pointers are null past the end of the transcript; each is dereferenced only
            // after the checks below.
            const std::string* next1 = i + 1 < wordCount ? &normalized[i + 1] : nullptr;
            const std::string* next2 = i + 2 < wordCount ? &normalized[i + 2] : nullptr;
            // A glued reading replaces the word alone only when strictly more similar.
            const bool canGlue2 = next1 && !next1->empty() && termLength >= termCentricMinGlue2Characters;
            const bool next1IsTerm = canGlue2 && isTermItself(*next1);
            if (canGlue2 && !next1IsTerm) {
                const float glued = bestOver(word + *next1);
                if (glued > best) {
                    best = glued;
                    span = 2;
                }
            }
            // This guarantees that a term long enough for a three-word reading also passes the
            // term-length condition of canGlue2, so requiring canGlue2 excludes no such term for
            // its length.
            static_assert(termCentricMinGlue3Characters >= termCentricMinGlue2Characters);
            if (canGlue2 && !next1IsTerm && next2 && !next2->empty() && termLength >= termCentricMinGlue3Characters &&
                !isTermItself(*next2)) {
                // Compared against the best so far, which may already be the two-word reading.
                const float glued = bestOver(word + *next1 + *next2);
                if (glued > best) {
                    best = glued;
                    span = 3;
                }
            }
            float threshold = minSimilarity;
            // Glued spans start from the span threshold and may be raised further by the stopword
            // rule; its first field is false for spans and is not read.
            if (span > 1) {
                std::vector<std::string> spanWords{word, *next1};
                if (span == 3) spanWords.push_back(*next2);
                threshold = checkStopwordRules(word, static_cast<int>(span), spanWords, term.text(), spanThreshold)
                                .adjustedMinSimilarity;
            } else {
                // A single word may have its threshold raised by the length-ratio rule, and a
                // stopword is never replaced on its own.
                threshold = checkLengthRatioRules(word, term.text(), best, minSimilarity);
                if (isStopword[i]) continue;
            }
            if (best < threshold) continue;
            evaluate(term, *tokens, i, span, best);
        }
    }
    // Pending entries from every term are settled together, so an overlap between terms is
    // resolved by span length and similarity, not by vocabulary order.
    return finalizeReplacements(std::move(pending), state->modifiedWords, state->replacedIndices,
                                state->replacements);
}

}  // namespace tessaro
