/*
 * Exercises VocabularyRescorer::evaluateCTCMatch and the stopword and length-ratio threshold
 * rules. evaluateCTCMatch scores a transcribed phrase and a vocabulary term against a window of
 * CTC log-probabilities, then decides whether the term replaces the phrase. Each test gets a fresh
 * rescorer from the fixture, builds a scripted log-probability matrix of 0.1 s frames, and wraps
 * the phrase, term, tokens and span times in a candidate. It then checks the decision, both
 * scores, the replacement text and the reason string. Table tests stream each row's name into
 * their failure messages, so a failing row can be told apart from the others in the same loop.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vocabulary/RescorerFixtures.h"

namespace tessaro::ctc_match_evaluation_tests {
namespace {

namespace vocab = testing::vocabulary;
using Rescorer = VocabularyRescorer;
using Matrix = vocab::ScriptedCtcMatrix;

// The score expected when a reading has no placement in the window, or when the term has no tokens
// at all.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// Used as a weight to show that a NaN boosted score never counts as greater than the transcript's
// score.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// Matrix rows stand for 0.1 s each, so a time maps to a frame by dividing by this: 1.0 s is frame
// 10, 2.1 s is frame 21.
constexpr double frameSeconds = 0.1;
// A class the tests say where a one-token term should be heard ("q"); transcribed phrases of
// "z" are never said, so each of their tokens costs otherLogProb.
constexpr int termToken = 2 + ('q' - 'a');

// Builds a candidate with a fixed similarity of 0.9. Only the phrase, term, tokens, times and span
// length vary between tests, and the strings and token list are moved in rather than copied.
Rescorer::CTCMatchCandidate candidate(std::string phrase, std::string term, std::vector<int> tokens, double start,
                                      double end, int span = 1) {
    Rescorer::CTCMatchCandidate made;
    made.originalPhrase = std::move(phrase);
    made.vocabTerm = std::move(term);
    made.vocabTokens = std::move(tokens);
    made.similarity = 0.9f;
    made.spanLength = span;
    // Span indices run from 0, so their count always equals spanLength: a span of 2 gives {0, 1}.
    for (int k = 0; k < span; ++k) made.spanIndices.push_back(k);
    made.spanStartTime = start;
    made.spanEndTime = end;
    return made;
}

// Fixture that hands out rescorers. Each one is built in its own numbered folder under one
// temporary home, so several rescorers in one test never share files.
class CtcMatchEvaluationTest : public ::testing::Test {
protected:
    // Uses the default configuration unless given one. Tests pass Config{false, 3} when they need
    // the weight to be added unchanged.
    Rescorer rescorer(Rescorer::Config config = Rescorer::Config::defaultConfig()) {
        // made_ is incremented before use, so the first rescorer lives in folder "1" and the next
        // in "2".
        return vocab::characterRescorer(home_.root() / std::to_string(++made_), CustomVocabularyContext{}, false, config);
    }

    testing::TemporaryHome home_;
    int made_ = 0;
};

TEST_F(CtcMatchEvaluationTest, TermThatTheAudioSupportsBetterReplacesTheWord) {
    // 40 frames with the term said from frame 10, that is from 1.0 s, where the candidate's span
    // starts.
    const Matrix audio = Matrix(40).say(10, "kubernetes");
    // Adaptive weighting is off, so the boosted score is the term's bare score plus exactly 3.0.
    const auto result = rescorer(Rescorer::Config{false, 3})
                            .evaluateCTCMatch(candidate("kubernetis", "Kubernetes", vocab::characterTokenIds("kubernetes"),
                                                        1.0, 2.1),
                                              audio.logProbs(), frameSeconds, 3.0f, 0.5);
    EXPECT_TRUE(result.shouldReplace);
    // The term's 11 tokens are all said (0); the transcription misses its "i" once in 11 tokens.
    EXPECT_EQ(result.boostedVocabScore, 3.0f);
    // Scores are averages over a reading's tokens: one token at −10 and ten at 0 give −10/11,
    // which the reason prints as −0.91.
    EXPECT_EQ(result.originalScore, -10.0f / 11.0f);
    EXPECT_EQ(result.replacement, "Kubernetes");
    // The reason names both readings with their scores rounded to two decimals, the term first.
    EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Kubernetes'=3.00 > 'kubernetis'=-0.91");

    // In silence every token of either reading costs −10.
    const auto multiWord = rescorer(Rescorer::Config{false, 3})
                               .evaluateCTCMatch(candidate("Cuber netes", "kubernetes",
                                                           vocab::characterTokenIds("kubernetes"), 1.0, 2.1, 2),
                                                 Matrix(40).logProbs(), frameSeconds, 3.0f, 0.5);
    // The term's −10 plus the weight 3.0 gives −7, which beats the transcript's −10.
    EXPECT_TRUE(multiWord.shouldReplace);
    EXPECT_EQ(multiWord.originalScore, -10.0f);
    // The term is written lowercase, but the first transcribed word "Cuber" is capitalized, so the
    // replacement is too.
    EXPECT_EQ(multiWord.replacement, "Kubernetes");
    // A span of two words marks the reason as multi-word.
    EXPECT_EQ(multiWord.reason, "CTC-vs-CTC (multi-word): 'kubernetes'=-7.00 > 'Cuber netes'=-10.00");
}

// The window is [start − margin, end + margin) in frames, each quotient truncated toward zero
// and the ends clamped to the matrix. A one-token term said at one frame wins with a zero weight
// exactly when that frame is inside the window: otherwise both readings score −10. (Every window
// has room for the three tokens of the transcribed "zz".)
TEST_F(CtcMatchEvaluationTest, WindowReachesTheMarginBeyondTheSpanAndIsClampedToTheMatrix) {
    // One window case: the span's start and end and the margin, all in seconds, the frame where
    // the term is said, and whether the term should then replace.
    struct Row {
        const char* name;
        double start;
        double end;
        double margin;
        int saidFrame;
        bool expected;
    };
    // Traced for the first row: the start (0.0 − 0.5) / 0.1 = −5 clamps to 0, and the end (0.2 +
    // 0.5) / 0.1 = 7 is exclusive, so frames 0 to 6 count.
    const Row rows[] = {
        {"start clamped to 0, last frame inside", 0.0, 0.2, 0.5, 6, true},
        {"start clamped to 0, end is exclusive", 0.0, 0.2, 0.5, 7, false},
        {"first frame of the matrix", 0.0, 0.2, 0.5, 0, true},
        {"end clamped to the matrix", 1.8, 2.0, 0.5, 19, true},
        {"first frame of a late window", 1.8, 2.0, 0.5, 13, true},
        {"just before a late window", 1.8, 2.0, 0.5, 12, false},
        {"end 1.29 s truncates to frame 12", 1.0, 1.29, 0.5, 16, true},
        {"frame 17 lies beyond 12 + 5", 1.0, 1.29, 0.5, 17, false},
        {"start 0.99 s truncates to frame 9", 0.99, 1.2, 0.5, 4, true},
        {"frame 3 lies before 9 − 5", 0.99, 1.2, 0.5, 3, false},
        {"1.2 / 0.1 is 11.999…: the window ends after frame 11", 0.9, 1.2, 0.1, 11, true},
        {"1.2 / 0.1 is 11.999…: frame 12 lies outside", 0.9, 1.2, 0.1, 12, false},
        {"no margin", 1.0, 1.5, 0.0, 14, true},
        {"no margin, end exclusive", 1.0, 1.5, 0.0, 15, false},
        {"no margin, before the start", 1.0, 1.5, 0.0, 9, false},
        {"a negative margin narrows the window", 0.5, 1.5, -0.2, 12, true},
        {"a negative margin narrows the window, end", 0.5, 1.5, -0.2, 13, false},
        {"window entirely beyond the matrix", 3.0, 3.5, 0.5, 19, false},
    };
    // One rescorer serves every row, since evaluateCTCMatch is called on a const rescorer.
    const Rescorer adaptive = rescorer();
    for (const Row& row : rows) {
        // Every other frame keeps the matrix default, so only this one frame supports the term.
        const Matrix audio = Matrix(20).set(row.saidFrame, termToken, 0.0f);
        const auto result = adaptive.evaluateCTCMatch(candidate("zz", "q", {termToken}, row.start, row.end),
                                                      audio.logProbs(), frameSeconds, 0.0f, row.margin);
        EXPECT_EQ(result.shouldReplace, row.expected) << row.name;
    }
}

TEST_F(CtcMatchEvaluationTest, TermWinsOnlyWhenItsBoostedScoreIsStrictlyGreater) {
    struct Row {
        const char* name;
        float cbw;
        std::vector<int> termTokens;
        std::string phrase;
        bool expected;
        float expectedOriginal;
        float expectedBoosted;
    };
    // Nothing is said: every token of either reading costs −10 per token.
    const Row rows[] = {
        {"equal scores keep the transcript", 0.0f, {termToken}, "z", false, -10.0f, -10.0f},
        {"the least weight wins", 0.001f, {termToken}, "z", true, -10.0f, -10.0f + 0.001f},
        {"a NaN weight keeps the transcript", nan, {termToken}, "z", false, -10.0f, nan},
        {"an empty term never wins", 100.0f, {}, "z", false, -10.0f, negativeInfinity},
        // 31 tokens of "▁z…" in a window of 20 frames: no placement, any finite term wins.
        {"a phrase longer than the window loses", -50.0f, {termToken}, std::string(30, 'z'), true, negativeInfinity,
         -60.0f},
    };
    // One rescorer and one silent matrix of 20 frames (2 s) are reused by every row.
    const Rescorer adaptive = rescorer();
    const Matrix silence(20);
    for (const Row& row : rows) {
        const auto result = adaptive.evaluateCTCMatch(candidate(row.phrase, "q", row.termTokens, 0.5, 1.0),
                                                      silence.logProbs(), frameSeconds, row.cbw, 0.5);
        EXPECT_EQ(result.shouldReplace, row.expected) << row.name;
        EXPECT_EQ(result.originalScore, row.expectedOriginal) << row.name;
        // NaN compares unequal to everything, itself included, so EXPECT_EQ could never pass for
        // the NaN row; isnan is checked instead.
        if (std::isnan(row.expectedBoosted)) {
            EXPECT_TRUE(std::isnan(result.boostedVocabScore)) << row.name;
        } else {
            EXPECT_EQ(result.boostedVocabScore, row.expectedBoosted) << row.name;
        }
    }
}

TEST_F(CtcMatchEvaluationTest, WeightGrowsWithTheTermsTokensOnlyWhenAdaptive) {
    // Eleven letters give twelve ids. The assertion pins that count, because the expected adaptive
    // weight depends on it.
    const std::vector<int> twelveTokens = vocab::characterTokenIds("abcdefghijk");
    ASSERT_EQ(twelveTokens.size(), 12u);
    // Said from frame 5, that is 0.5 s, where the span starts, so the whole term fits inside the
    // window.
    const Matrix audio = Matrix(40).say(5, "abcdefghijk");
    const auto evaluate = [&](const Rescorer& used) {
        return used.evaluateCTCMatch(candidate("zz", "abcdefghijk", twelveTokens, 0.5, 1.6), audio.logProbs(),
                                     frameSeconds, 2.5f, 0.5);
    };
    // The term is said in full: its bare score is 0, so the boosted score is the weight itself.
    EXPECT_EQ(evaluate(rescorer(Rescorer::Config{false, 3})).boostedVocabScore, 2.5f);
    // With reference 3, the adaptive weight for 12 tokens is 2.5 × (1 + 0.3 × log2(12 / 3)) = 2.5
    // × 1.6 = 4.0. It is checked against the config's own formula here and by value on the next
    // line.
    EXPECT_EQ(evaluate(rescorer()).boostedVocabScore, Rescorer::Config{}.adaptiveCbw(2.5f, 12));
    EXPECT_NEAR(evaluate(rescorer()).boostedVocabScore, 4.0f, 1e-6);
}

TEST_F(CtcMatchEvaluationTest, ReplacementTakesTheCaseOfTheFirstTranscribedWord) {
    struct Row {
        const char* phrase;
        const char* term;
        const char* expected;
    };
    // Only the first word's first letter decides. "cuber Netes" keeps the term lowercase, and the
    // leading spaces before "Cuber" are passed over.
    const Row rows[] = {
        {"Cuber netes", "kubernetes", "Kubernetes"},
        {"cuber", "Kubernetes", "Kubernetes"},
        {"cuber Netes", "kubernetes", "kubernetes"},
        {"  Cuber  netes", "kubernetes", "Kubernetes"},
        {"Kubernetis", "kubernetes", "Kubernetes"},
    };
    const Rescorer adaptive = rescorer();
    const Matrix silence(20);
    for (const Row& row : rows) {
        const auto result = adaptive.evaluateCTCMatch(candidate(row.phrase, row.term, {termToken}, 0.5, 1.0),
                                                      silence.logProbs(), frameSeconds, 3.0f, 0.5);
        EXPECT_EQ(result.replacement, row.expected) << row.phrase;
    }
}

TEST_F(CtcMatchEvaluationTest, WithoutTokenizerNothingIsReplacedButTheTermIsScored) {
    // Built directly with a null tokenizer, so the transcribed phrase cannot be turned into
    // tokens.
    const Rescorer withoutTokenizer(vocab::syntheticSpotter(home_.root() / "spotter"), CustomVocabularyContext{}, nullptr,
                                    Rescorer::Config::defaultConfig());
    // The term's only support is −2 at frame 8, inside the window of frames 0 to 14 given by the
    // 0.5 s margin.
    const Matrix audio = Matrix(20).set(8, termToken, -2.0f);
    const auto result = withoutTokenizer.evaluateCTCMatch(candidate("Zz", "q", {termToken}, 0.5, 1.0), audio.logProbs(),
                                                          frameSeconds, 3.0f, 0.5);
    EXPECT_FALSE(result.shouldReplace);
    // With no tokens, the transcribed reading gets no finite score.
    EXPECT_EQ(result.originalScore, negativeInfinity);
    // The term's bare score of −2 is reported with no weight added, and still no replacement is
    // made.
    EXPECT_EQ(result.boostedVocabScore, -2.0f);
    EXPECT_EQ(result.replacement, "q");
    EXPECT_EQ(result.reason, "No tokenizer available");
}

// Frame numbers come from seconds divided by the frame duration; a duration that is not a
// positive number, or times that are not finite or too far out for an int, give no window.
TEST_F(CtcMatchEvaluationTest, UnusableFrameTimingNeverReplaces) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        double frameDuration;
        double start;
        double end;
        double margin;
    };
    // Two rows are traced here. 1e12 s over 0.1 s is 1e13 frames, beyond any int. Even 0.5 s over
    // 1e-300 s is about 5e299 frames.
    const Row rows[] = {
        {"zero frame duration", 0.0, 0.5, 1.0, 0.5},
        {"negative frame duration", -0.1, 0.5, 1.0, 0.5},
        {"NaN frame duration", notANumber, 0.5, 1.0, 0.5},
        {"infinite frame duration", infinity, 0.5, 1.0, 0.5},
        {"NaN start", frameSeconds, notANumber, 1.0, 0.5},
        {"infinite end", frameSeconds, 0.5, infinity, 0.5},
        {"negative infinite start", frameSeconds, -infinity, 1.0, 0.5},
        {"infinite margin", frameSeconds, 0.5, 1.0, infinity},
        {"frames beyond an int", frameSeconds, 0.5, 1e12, 0.5},
        {"a tiny duration makes every frame number huge", 1e-300, 0.5, 1.0, 0.5},
    };
    const Rescorer adaptive = rescorer();
    // The term is said at frame 8, inside a usable window, so only the timing can keep it from
    // replacing.
    const Matrix audio = Matrix(20).set(8, termToken, 0.0f);
    for (const Row& row : rows) {
        const auto result = adaptive.evaluateCTCMatch(candidate("zz", "q", {termToken}, row.start, row.end), audio.logProbs(),
                                                      row.frameDuration, 3.0f, row.margin);
        EXPECT_FALSE(result.shouldReplace) << row.name;
        // The replacement field still carries the term's text when nothing is replaced.
        EXPECT_EQ(result.replacement, "q") << row.name;
    }
}

TEST_F(CtcMatchEvaluationTest, StopwordRuleSkipsOneWordAndRaisesSpans) {
    struct Row {
        std::string word;
        int span;
        std::vector<std::string> spanWords;
        float threshold;
        bool expectedSkip;
        float expectedThreshold;
    };
    // "the" and "them" alone are skipped but "theme" is not, so the lookup is by whole word. A
    // span holding a stopword ("new", "a") raises the threshold to 0.85, but a threshold already
    // higher (0.9) stays as it is.
    const Row rows[] = {
        {"the", 1, {"the"}, 0.6f, true, 0.6f},
        {"them", 1, {"them"}, 0.6f, true, 0.6f},
        {"theme", 1, {"theme"}, 0.6f, false, 0.6f},
        {"new", 2, {"new", "york"}, 0.6f, false, 0.85f},
        {"big", 2, {"big", "apple"}, 0.6f, false, 0.6f},
        {"cat", 3, {"cat", "a", "log"}, 0.55f, false, 0.85f},
        {"new", 2, {"new", "york"}, 0.9f, false, 0.9f},
        // Only normalized words are looked up: a capital is no stopword.
        {"The", 1, {"The"}, 0.6f, false, 0.6f},
    };
    const Rescorer adaptive = rescorer();
    for (const Row& row : rows) {
        // Returns whether to skip the word and which threshold to use instead of the one passed
        // in.
        const auto check = adaptive.checkStopwordRules(row.word, row.span, row.spanWords, "Term", row.threshold);
        EXPECT_EQ(check.shouldSkip, row.expectedSkip) << row.word << " " << row.span;
        EXPECT_EQ(check.adjustedMinSimilarity, row.expectedThreshold) << row.word << " " << row.span;
    }
}

TEST_F(CtcMatchEvaluationTest, LengthRatioRuleRaisesShortWordsAgainstLongTerms) {
    struct Row {
        const char* word;
        const char* term;
        float minSimilarity;
        float expected;
    };
    // The comments on the rows give word length over term length in characters. An empty term
    // raises nothing.
    const Row rows[] = {
        {"kat", "catalog", 0.6f, 0.8f},     // 3 / 7 < 0.75 and 3 characters
        {"kat", "catalog", 0.9f, 0.9f},     // never lowered
        {"katlo", "catalog", 0.6f, 0.6f},   // five characters: no rule
        {"kata", "catalog", 0.6f, 0.8f},    // four characters still count as short
        {"abc", "abcd", 0.6f, 0.6f},        // 3 / 4 is not below 0.75
        {"ab", "abc", 0.6f, 0.8f},          // 2 / 3 is
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9s", 0.6f, 0.6f},  // characters, not bytes: 3 / 4
        {"kat", "", 0.6f, 0.6f},
    };
    const Rescorer adaptive = rescorer();
    for (const Row& row : rows) {
        // The result is the threshold to use. The third argument, 0.99, is the same in every row.
        EXPECT_EQ(adaptive.checkLengthRatioRules(row.word, row.term, 0.99f, row.minSimilarity), row.expected)
            << row.word << " / " << row.term;
    }
}

}  // namespace
}  // namespace tessaro::ctc_match_evaluation_tests
