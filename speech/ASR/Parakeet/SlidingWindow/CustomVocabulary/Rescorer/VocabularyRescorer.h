#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/TokenTiming.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Applies a custom vocabulary to a finished transcript: transcript words and short phrases that
// look like a vocabulary term are scored, with the term, against the CTC log-probabilities of
// the same audio, and replaced by the term when its score, raised by a context-biasing weight,
// beats theirs. An immutable value; any thread may use it, several at once.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

        static Config defaultConfig() { return {}; }
        // The weight for a term of tokenCount tokens: the base up to referenceTokenCount tokens,
        // then growing with the logarithm of the ratio (32-bit float arithmetic).
        float adaptiveCbw(float baseCbw, int tokenCount) const;
    };

    // One transcript word; times in seconds on the axis of the token timings.
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    // One normalized spelling of a term and its number of space-separated words.
    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        auto operator<=>(const NormalizedForm&) const = default;
    };

    // A proposed replacement of consecutive transcript words by a term.
    struct CTCMatchCandidate {
        std::string originalPhrase;  // the span's words as transcribed, joined by one space
        std::string vocabTerm;       // the term's text
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;  // consecutive, ascending word indices
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    // The acoustic verdict on a candidate; scores are per-token CTC scores (−infinity: none).
    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    // One replacement made.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;  // in the order applied
        bool wasModified = false;
    };

    // A term that a transcript word (alone or with the words after it) may be a misreading of.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;  // transcript words covered, 1 to 4
    };

    struct StopwordCheck {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };

    // Loads the CTC tokenizer from ctcModelDirectory, or from the 110M CTC model's default cache
    // folder when none is given. Loads no model and builds no tree. Throws CtcTokenizer::Error, and
    // the constructor's configuration errors.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                     Config config = Config::defaultConfig(),
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // Every field given. Without a tokenizer no candidate is ever replaced. With useBKTree the
    // rescoring entry takes the word-centric pass, whose candidate search uses a BK-tree over the
    // vocabulary's terms (built here). Throws SlidingWindowAsrError (invalidConfiguration) for a
    // referenceTokenCount below 1 or a vocabulary minSimilarity outside [0, 1].
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree = false);

    // Rewrites one window's transcript. tokenTimings and logProbs share one time origin: frame f
    // covers [f, f + 1) × frameDuration seconds. Never throws for bad input: an unusable frame
    // duration or non-finite word times leave the words as they are.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;

    // Tokens glued into words: a token beginning with U+2581 or a space starts a word; empty,
    // "<blank>" and "<pad>" tokens are skipped.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    // Lower-cased; letters, marks, numbers, "'" and "-" kept; tab, line feed and space runs
    // become one space; everything else dropped; trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    // The replacement with its first letter raised when the original starts with a capital.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    // 1 − edit distance / longer length over user-perceived characters, after lower-casing; 1 for
    // two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    static const std::unordered_set<std::string>& stopwords();

    // The normalized texts and aliases of every term, empty ones left out.
    std::set<std::string> buildVocabularyNormalizedSet() const;
    // The term's text, the aliases of every entry with the same lower-cased text, its own
    // aliases: normalized, empty and repeated ones left out, in that order.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // Candidate terms for a normalized word followed by up to three normalized words, by string
    // similarity only: best first, then longest span, then discovery order.
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity) const;
    // The candidate's term against the transcribed words inside the span's frames plus the margin.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    // currentSimilarity is the threshold in force.
    StopwordCheck checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                     const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                     float currentSimilarity) const;
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;

    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
    const Config& config() const noexcept { return config_; }
    bool useBKTree() const noexcept { return useBKTree_; }
    bool hasBKTree() const noexcept { return bkTree_.has_value(); }
    int bkTreeMaxDistance() const noexcept { return bkTreeMaxDistance_; }

private:
    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    // What both passes start from.
    struct WorkingState {
        std::vector<WordTiming> words;
        std::vector<std::string> normalizedWords;  // normalizeForSimilarity of each word
        std::set<std::string> vocabForms;          // buildVocabularyNormalizedSet()
        std::vector<WordTiming> modifiedWords;
        std::set<int> replacedIndices;
        std::vector<RescoringResult> replacements;
    };

    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) const;
    // Nothing when there is nothing to rescore (no words or no frames): the transcript stands.
    std::optional<WorkingState> startPass(const std::vector<TokenTiming>& tokenTimings,
                                          const CtcLogProbMatrix& logProbs) const;
    // The term's CTC token ids (ctcTokenIds, else tokenIds); nothing when it has none.
    static const std::vector<int>* usableTokens(const CustomVocabularyTerm& term);
    bool isShorterThanMinTermLength(const CustomVocabularyTerm& term) const;
    // Words [start, start + length) read as the term, judged against the audio; a win becomes a
    // pending replacement.
    void evaluateSpan(const std::vector<WordTiming>& words, size_t start, size_t length,
                      const CustomVocabularyTerm& term, const std::vector<int>& tokens, float similarity,
                      const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                      std::vector<PendingReplacement>& pending) const;
    static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                              std::vector<WordTiming>& modifiedWords, std::set<int>& replacedIndices,
                                              std::vector<RescoringResult>& replacements);
    std::vector<CandidateMatch> linearCandidates(const std::string& normalizedWord,
                                                 const std::vector<std::string>& adjacentNormalized,
                                                 float minSimilarity) const;
    std::vector<CandidateMatch> treeCandidates(const std::string& normalizedWord,
                                               const std::vector<std::string>& adjacentNormalized,
                                               float minSimilarity) const;

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree_;
    int bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
};

// A token that begins a new word: its first character is U+2581 or a space.
bool isWordBoundary(std::string_view token);
// The token without its boundary character; unchanged when it is no boundary.
std::string stripWordBoundaryPrefix(std::string_view token);

}  // namespace tessaro
