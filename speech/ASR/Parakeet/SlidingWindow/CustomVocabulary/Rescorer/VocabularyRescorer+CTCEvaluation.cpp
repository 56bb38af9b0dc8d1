// The acoustic comparison of one candidate and the guard rules applied before it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tessaro {

namespace {

// A frame range of the log-probability matrix that the word spotter searches, taken as
// [searchStart, searchEnd); both ends lie in [0, frame count capped at the int maximum], and when
// clamping leaves searchStart at or past searchEnd the window holds no frames.
struct RescorerFrameWindow {
    int searchStart;
    int searchEnd;
};

// Frames [start − margin, end + margin) of the span, clamped to the matrix. Nothing when a
// quotient of seconds by the frame duration is not a finite number that fits an int: such a
// window cannot be placed, and the transcript keeps its words.
std::optional<RescorerFrameWindow> rescorerFrameWindow(double spanStartTime, double spanEndTime, double frameDuration,
                                                       double marginSeconds, size_t frameCount) {
    // A zero, negative or non-finite frame duration would make every quotient below infinite, NaN
    // or of the wrong sign, so it is refused before any division.
    if (!std::isfinite(frameDuration) || frameDuration <= 0) return std::nullopt;
    const auto toFrames = [&](double seconds) -> std::optional<int64_t> {
        // Truncation rounds toward zero. For a span of 1.00–1.50 s, 0.08 s frames and a 0.2 s
        // margin: 12.5 → 12, 18.75 → 18 and 2.5 → 2, giving the window [10, 20).
        const double frames = std::trunc(seconds / frameDuration);
        // The range test runs on the double before the integer conversion, because converting an
        // out-of-range double to an integer is undefined behaviour.
        if (!std::isfinite(frames) || frames < static_cast<double>(std::numeric_limits<int>::min()) ||
            frames > static_cast<double>(std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        // Held as int64 so that start − margin and end + margin, each built from int-sized values,
        // cannot overflow before clamping.
        return static_cast<int64_t>(frames);
    };
    const auto marginFrames = toFrames(marginSeconds);
    const auto startFrame = toFrames(spanStartTime);
    const auto endFrame = toFrames(spanEndTime);
    if (!marginFrames || !startFrame || !endFrame) return std::nullopt;
    // Capping the frame count at the int maximum is what lets both clamped ends be narrowed to int
    // safely below.
    const auto frames = static_cast<int64_t>(std::min<size_t>(frameCount, std::numeric_limits<int>::max()));
    // Clamping both ends into [0, frames] keeps an empty window empty and every value an int.
    const int64_t searchStart = std::clamp<int64_t>(*startFrame - *marginFrames, 0, frames);
    const int64_t searchEnd = std::clamp<int64_t>(*endFrame + *marginFrames, 0, frames);
    return RescorerFrameWindow{static_cast<int>(searchStart), static_cast<int>(searchEnd)};
}

// The text before the first space, runs of spaces being one separator; the whole phrase when it
// holds nothing but spaces.
std::string_view rescorerFirstWord(std::string_view phrase) {
    // For example "  New York" gives "New". An empty phrase has no non-space character either, so
    // it is returned as it is.
    const size_t start = phrase.find_first_not_of(' ');
    if (start == std::string_view::npos) return phrase;
    const size_t end = phrase.find(' ', start);
    return phrase.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

// The list is built once, on the first call, as a function-local static whose initialization C++
// runs only once, and it lives until the program exits. Lookups are exact string matches, so they
// only work on the normalized words that the passes hold.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words = {
        "a",     "an",    "the",   "some",    "any",     "no",    "every", "each",  "all",   "and",   "or",
        "but",   "so",    "if",    "then",    "than",    "as",    "in",    "on",    "at",    "to",    "for",
        "of",    "with",  "by",    "from",    "up",      "down",  "out",   "about", "into",  "over",  "after",
        "before", "between", "under", "is",   "are",     "was",   "were",  "be",    "been",  "being", "am",
        "have",  "has",   "had",   "do",      "does",    "did",   "will",  "would", "can",   "could", "go",
        "goes",  "went",  "come",  "comes",   "came",    "get",   "got",   "take",  "took",  "make",  "made",
        "say",   "said",  "see",   "saw",     "know",    "knew",  "think", "thought", "i",   "you",   "he",
        "she",   "it",    "we",    "they",    "me",      "him",   "her",   "us",    "them",  "my",    "your",
        "his",   "its",   "our",   "their",   "this",    "that",  "these", "those", "who",   "what",  "which",
        "where", "when",  "how",   "why",     "just",    "also",  "only",  "even",  "still", "now",   "here",
        "there", "very",  "well",  "back",    "way",     "own",   "new",   "old",   "good",  "great", "first",
        "last",
    };
    return words;
}

// Both the term's tokens and the transcribed phrase are scored by constrained word spotting over
// the same frame window, so the two scores can be compared. The transcript is replaced only when
// the original score falls below the term's score plus an adaptive weight. The result fields are,
// in order: the replace flag, the original score, the boosted term score, the replacement text and
// the reason.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    // Marks a score that was never computed in the early returns.
    constexpr float none = -std::numeric_limits<float>::infinity();
    const auto window = rescorerFrameWindow(candidate.spanStartTime, candidate.spanEndTime, frameDuration,
                                            marginSeconds, logProbs.size());
    // When timing fails, neither phrase is scored and the replacement is the term as given.
    if (!window) return {false, none, none, candidate.vocabTerm, "Invalid frame timing"};
    const auto scoreOf = [&](const std::vector<int>& tokens) {
        return CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, window->searchStart, window->searchEnd).score;
    };

    // The term is scored before the tokenizer check, so the "No tokenizer" result still carries
    // its score, unboosted, in the boosted slot.
    const float vocabScore = scoreOf(candidate.vocabTokens);
    if (!ctcTokenizer_) return {false, none, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        return {false, none, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = scoreOf(originalTokens);

    // Example: a term score of −12.4 with a weight of 3.0 boosts to −9.4. An original score of
    // −10.1 is below it, so the word is replaced; an original score of −9.0 would keep it.
    const float weight = config_.adaptiveCbw(cbw, static_cast<int>(candidate.vocabTokens.size()));
    const float boostedVocabScore = vocabScore + weight;
    // Strict: a tie, or a NaN on either side, keeps the transcript.
    const bool shouldReplace = originalScore < boostedVocabScore;
    // Only the first transcribed word is passed on for its capitalization, even when the span
    // covers several words.
    std::string replacement = preserveCapitalization(rescorerFirstWord(candidate.originalPhrase), candidate.vocabTerm);
    // The reason is built whether or not the word is replaced, with both scores shown to two
    // decimals; callers keep only results that ask for a replacement.
    std::string reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                         candidate.vocabTerm + "'=" +
                         platform::foundation::formatC("%.2f", static_cast<double>(boostedVocabScore)) + " > '" +
                         candidate.originalPhrase + "'=" +
                         platform::foundation::formatC("%.2f", static_cast<double>(originalScore));
    return {shouldReplace, originalScore, boostedVocabScore, std::move(replacement), std::move(reason)};
}

// For a single word, the first field tells whether the word itself is a stopword, and the
// similarity is returned unchanged. For a span, the first field is false, and the threshold is
// raised to at least stopwordSpanSimilarity when any word of the span is a stopword. The
// vocabulary term is not used.
VocabularyRescorer::StopwordCheck VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                         int spanLength,
                                                                         const std::vector<std::string>& spanWords,
                                                                         const std::string& /*vocabTerm*/,
                                                                         float currentSimilarity) const {
    const auto& words = stopwords();
    if (spanLength == 1) return {words.contains(normalizedWord), currentSimilarity};
    // Span words are compared exactly as given, so they must already be normalized like the list
    // entries.
    for (const std::string& word : spanWords) {
        if (words.contains(word)) {
            // The first stopword found decides the result; further stopwords in the span raise
            // nothing more.
            return {false, std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)};
        }
    }
    return {false, currentSimilarity};
}

// The minimum is raised to shortWordSimilarity only when the word is short both against the term
// (for example, 3 characters against 9 gives a ratio of 0.333…) and in absolute terms. Otherwise
// minSimilarity is returned unchanged; the current similarity is not used.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float /*currentSimilarity*/, float minSimilarity) const {
    // Lengths are counted in user-perceived characters, so a letter that takes several bytes
    // counts as one.
    const size_t wordLength = rescorer_text::characterCount(normalizedWord);
    const size_t termLength = rescorer_text::characterCount(vocabTerm);
    // A term without characters gives no ratio below the threshold (∞, or NaN for two empties).
    const bool isShortAgainstTerm =
        termLength > 0 && static_cast<float>(wordLength) / static_cast<float>(termLength) <
                              ContextBiasingConstants::lengthRatioThreshold;
    if (isShortAgainstTerm && wordLength <= static_cast<size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    }
    return minSimilarity;
}

}  // namespace tessaro
