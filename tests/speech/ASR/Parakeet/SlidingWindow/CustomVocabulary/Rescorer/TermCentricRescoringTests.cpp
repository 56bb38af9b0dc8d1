/*
 * Exercises VocabularyRescorer::ctcTokenRescore, the term-centric pass. It glues timed tokens into
 * words, looks for vocabulary terms similar to one word or to two or three adjacent words, scores
 * each candidate against CTC log-probabilities and rewrites the transcript. Most tests are tables
 * of Case rows. expectCases builds a fresh rescorer per row from its terms and minimum length,
 * plays the row's script through rescoreScript with the row's threshold and weight, and compares
 * the text, the modified flag and the ordered replacements. Other tests cover missing input,
 * unusable timing and one rescorer shared by threads, both with and without the BK-tree search.
 */
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vocabulary/RescorerFixtures.h"

namespace tessaro::term_centric_rescoring_tests {
namespace {

namespace vocab = testing::vocabulary;
using Rescorer = VocabularyRescorer;
using vocab::characterTerm;
using Aliases = std::vector<std::string>;
using Replacements = std::vector<std::pair<std::string, std::string>>;  // original words -> replacement

// A table row: the vocabulary, a script of timed words and of what the audio says where, the
// similarity threshold, and the expected text. Each expected replacement is given as the original
// words and their new text.
struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    vocab::RescoreScript script;
    float minSimilarity;
    std::string expectedText;
    Replacements expectedReplacements;
    // Trailing fields with defaults, so most rows stop after expectedReplacements. A row that
    // overrides cbw must spell out minTermLength first.
    int minTermLength = CustomVocabularyContext::defaultMinTermLength;
    float cbw = 3.0f;
};

class TermCentricRescoringTest : public ::testing::Test {
protected:
    // Each row gets its own rescorer in a fresh numbered folder, so no state carries over from one
    // row to the next.
    Rescorer::RescoreOutput rescore(const Case& row) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = row.terms;
        vocabulary.minTermLength = row.minTermLength;
        const Rescorer rescorer = vocab::characterRescorer(home_.root() / std::to_string(++made_), vocabulary);
        return vocab::rescoreScript(rescorer, row.script, row.minSimilarity, row.cbw);
    }

    void expectCases(const std::vector<Case>& rows) {
        for (const Case& row : rows) {
            const Rescorer::RescoreOutput output = rescore(row);
            EXPECT_EQ(output.text, row.expectedText) << row.name;
            // A row that expects no replacements must also leave wasModified false, and the
            // reverse.
            EXPECT_EQ(output.wasModified, !row.expectedReplacements.empty()) << row.name;
            Replacements made;
            for (const auto& replacement : output.replacements) {
                EXPECT_TRUE(replacement.shouldReplace) << row.name;
                made.emplace_back(replacement.originalWord, replacement.replacementWord.value_or("<none>"));
            }
            // Compared as a vector, so the order of the replacements matters as well as their
            // content.
            EXPECT_EQ(made, row.expectedReplacements) << row.name;
        }
    }

    testing::TemporaryHome home_;
    int made_ = 0;
};

TEST_F(TermCentricRescoringTest, NothingToRescoreReturnsTheTranscriptAsItStands) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {characterTerm("Kubernetes")};
    const Rescorer rescorer = vocab::characterRescorer(home_.root() / "r", vocabulary);
    // The audio says the term from frame 5 (0.5 s), where the word starts. Only the input missing
    // in each case below keeps the word from being replaced.
    const vocab::ScriptedCtcMatrix audio = vocab::ScriptedCtcMatrix(30).say(5, "kubernetes");
    const auto timings = vocab::wordTokenTimings({{"kubernetis", 0.5, 1.6}});
    // The odd spacing shows that the transcript comes back exactly as given, not rebuilt from
    // words.
    const std::string transcript = "  I use  kubernetis ";

    // Each case removes one input: the tokens, the words (a blank token makes none), or the
    // frames.
    for (const auto& [name, tokens, logProbs] :
         {std::tuple{"no token timings", std::vector<TokenTiming>{}, audio.logProbs()},
          std::tuple{"only skipped tokens", std::vector<TokenTiming>{{"<blank>", 0, 0.5, 1.6, 1}}, audio.logProbs()},
          std::tuple{"no frames", timings, CtcLogProbMatrix{}}}) {
        // Frames of 0.1 s, weight 3.0, margin 0.5 s and similarity threshold 0.5.
        const auto output = rescorer.ctcTokenRescore(transcript, tokens, logProbs, 0.1, 3.0f, 0.5, 0.5f);
        EXPECT_EQ(output.text, transcript) << name;
        EXPECT_FALSE(output.wasModified) << name;
        EXPECT_TRUE(output.replacements.empty()) << name;
    }
}

// A frame duration that is no positive number, or word times that are not finite, place no
// window: both passes keep the words.
TEST_F(TermCentricRescoringTest, UnusableTimingKeepsTheWords) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {characterTerm("Kubernetes")};
    // Said from frame 10, matching the usable word times of 1.0 to 2.1 s.
    const vocab::ScriptedCtcMatrix audio = vocab::ScriptedCtcMatrix(40).say(10, "kubernetes");
    struct Row {
        const char* name;
        double frameDuration;
        double start;
        double end;
    };
    // The last row is traced here: 1e11 s over 0.1 s is 1e12 frames, beyond an int.
    const Row rows[] = {
        {"usable, for contrast", 0.1, 1.0, 2.1},
        {"zero frame duration", 0.0, 1.0, 2.1},
        {"negative frame duration", -0.1, 1.0, 2.1},
        {"NaN frame duration", notANumber, 1.0, 2.1},
        {"infinite frame duration", infinity, 1.0, 2.1},
        {"NaN word start", 0.1, notANumber, 2.1},
        {"infinite word end", 0.1, 1.0, infinity},
        {"word times beyond an int of frames", 0.1, 1e11, 1e11 + 1},
    };
    // Both the linear scan and the BK-tree search must keep the words in the same way.
    for (const bool useBKTree : {false, true}) {
        const Rescorer rescorer =
            vocab::characterRescorer(home_.root() / (useBKTree ? "tree" : "scan"), vocabulary, useBKTree);
        for (const Row& row : rows) {
            const auto output = rescorer.ctcTokenRescore("kubernetis", vocab::wordTokenTimings({{"kubernetis", row.start, row.end}}),
                                                         audio.logProbs(), row.frameDuration, 3.0f, 0.5, 0.5f);
            // Only the contrast row has all three values usable, so only it may be rewritten.
            const bool usable = row.frameDuration == 0.1 && row.start == 1.0 && row.end == 2.1;
            EXPECT_EQ(output.wasModified, usable) << row.name << " " << useBKTree;
            EXPECT_EQ(output.text, usable ? "Kubernetes" : "kubernetis") << row.name << " " << useBKTree;
        }
    }
}

TEST_F(TermCentricRescoringTest, ReplacesWordsTheAudioSupportsAsTheTerm) {
    // In each script, the first list holds words with their start and end seconds. The second
    // pairs a frame with the text the audio says there, so {10, "kubernetes"} starts at 1.0 s.
    const std::vector<Case> rows = {
        {"no candidate: the words joined by one space, unmodified",
         {characterTerm("Kubernetes")},
         {{{"hello", 0.0, 0.4}, {"world", 0.5, 0.9}}, {{2, "hello world"}}},
         0.5f,
         "hello world",
         {}},
        {"a replaced word loses its glued punctuation",
         {characterTerm("Kubernetes")},
         {{{"I", 0.0, 0.2}, {"use", 0.2, 0.5}, {"kubernetis,", 0.5, 1.6}}, {{5, "kubernetes"}}},
         0.5f,
         "I use Kubernetes",
         {{"kubernetis,", "Kubernetes"}}},
        {"split words glued into one term",
         {characterTerm("kubernetes")},
         {{{"Cuber", 1.0, 1.5}, {"netes", 1.5, 2.1}}, {{10, "kubernetes"}}},
         0.6f,
         "Kubernetes",
         {{"Cuber netes", "Kubernetes"}}},
        {"the one-word reading is applied first, the longer one dropped",
         {characterTerm("Kubernetes")},
         {{{"cuber", 1.0, 1.5}, {"netes", 1.5, 2.1}}, {{10, "kubernetes"}}},
         0.5f,
         "cuber Kubernetes",
         {{"netes", "Kubernetes"}}},
        {"three words glued",
         {characterTerm("Kubernetes")},
         {{{"cu", 1.0, 1.2}, {"ber", 1.2, 1.5}, {"netes", 1.5, 2.1}}, {{10, "kubernetes"}}},
         0.85f,
         "Kubernetes",
         {{"cu ber netes", "Kubernetes"}}},
        // The term misses one token of 11 (−0.91), less than the small weight makes up.
        {"the audio says the transcribed word",
         {characterTerm("Kubernetes")},
         {{{"kubernetis", 1.0, 2.1}}, {{10, "kubernetis"}}},
         0.5f,
         "kubernetis",
         {},
         3,
         0.5f},
        {"the same term at two places",
         {characterTerm("Kubernetes")},
         {{{"kubernetis", 1.0, 2.1}, {"and", 2.1, 2.4}, {"Kubernetz", 3.0, 4.1}}, {{10, "kubernetes"}, {30, "kubernetes"}}},
         0.5f,
         "Kubernetes and Kubernetes",
         {{"kubernetis", "Kubernetes"}, {"Kubernetz", "Kubernetes"}}},
        {"a phrase term over a phrase: no stopword rule here",
         {characterTerm("new york")},
         {{{"i", 0.0, 0.2}, {"love", 0.2, 0.6}, {"new", 0.6, 0.9}, {"yrok", 0.9, 1.3}}, {{6, "new york"}}},
         0.5f,
         "i love new york",
         {{"new yrok", "new york"}}},
        {"an alias word is put back as the term, both words in one place",
         {characterTerm("New York", Aliases{"NYC"})},
         {{{"i", 0.0, 0.2}, {"love", 0.2, 0.6}, {"nyc", 0.6, 1.0}}, {{6, "new york"}}},
         0.5f,
         "i love New York",
         {{"nyc", "New York"}}},
    };
    // At threshold 0.5, "netes" alone reaches 1 − 5/10 = 0.5 against "Kubernetes", so that single
    // word is replaced and the glued reading is dropped. At 0.6 it falls short, so "Cuber netes"
    // is replaced as one span and takes the capital of "Cuber".
    expectCases(rows);
}

// One rescorer serves several threads at once, with the results of one thread alone.
TEST_F(TermCentricRescoringTest, SeveralThreadsShareOneRescorer) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {characterTerm("Kubernetes"), characterTerm("new york")};
    const vocab::RescoreScript script{{{"cuber", 1.0, 1.5}, {"netes", 1.5, 2.1}, {"in", 2.1, 2.3}, {"new", 3.0, 3.3},
                                       {"yrok", 3.3, 3.7}},
                                      {{10, "kubernetes"}, {30, "new york"}}};
    for (const bool useBKTree : {false, true}) {
        const Rescorer rescorer =
            vocab::characterRescorer(home_.root() / (useBKTree ? "tree" : "scan"), vocabulary, useBKTree);
        // The single-threaded result is the reference that every threaded round must match.
        const std::string alone = vocab::rescoreScript(rescorer, script, 0.5f).text;
        // Four threads each append ten results to their own vector, so the test itself needs no
        // lock.
        std::vector<std::vector<std::string>> texts(4);
        std::vector<std::thread> threads;
        for (auto& made : texts) {
            // Captured by reference: made refers into texts, which is not resized after the
            // threads start.
            threads.emplace_back([&] {
                for (int round = 0; round < 10; ++round) made.push_back(vocab::rescoreScript(rescorer, script, 0.5f).text);
            });
        }
        // All threads are joined before any vector is read.
        for (std::thread& thread : threads) thread.join();
        for (const auto& made : texts) EXPECT_EQ(made, std::vector<std::string>(10, alone)) << useBKTree;
    }
}

// The rules that keep words which only look like a term.
TEST_F(TermCentricRescoringTest, GuardRulesKeepWords) {
    // The five-word alias counts "the" as a word. The four-word one is the same alias without it.
    const Aliases fiveWords{"the kubernetes container orchestration platform"};
    const Aliases fourWords{"kubernetes container orchestration platform"};
    // Script shared by most rows: "kubernetis" from 1.0 to 2.1 s, with the audio saying
    // "kubernetes" from frame 10. That word is 1 − 1/10 = 0.9 similar to the term.
    const vocab::RescoreScript kubernetis{{{"kubernetis", 1.0, 2.1}}, {{10, "kubernetes"}}};
    const std::vector<Case> rows = {
        {"another entry's text is not rewritten",
         {characterTerm("Kubernetes"), characterTerm("Kubernetis")}, kubernetis, 0.5f, "kubernetis", {}},
        {"another entry's alias goes to that entry, not to this term",
         {characterTerm("Kubernetes"), characterTerm("K8s", Aliases{"kubernetis"})}, kubernetis, 0.5f, "K8s",
         {{"kubernetis", "K8s"}}},
        {"an alias of the same text is the term's own", 
         {characterTerm("Kubernetes"), characterTerm("kubernetes", Aliases{"kubernetis"})}, kubernetis, 0.5f,
         "Kubernetes", {{"kubernetis", "Kubernetes"}}},
        {"phrase aliases of five words leave the whole term out",
         {characterTerm("Kubernetes", fiveWords)}, kubernetis, 0.5f, "kubernetis", {}},
        {"phrase aliases of four words do not",
         {characterTerm("Kubernetes", fourWords)}, kubernetis, 0.5f, "Kubernetes", {{"kubernetis", "Kubernetes"}}},
        {"a term shorter than the minimum length",
         {characterTerm("Qt")}, {{{"qd", 1.0, 1.3}}, {{10, "qt"}}}, 0.5f, "qd", {}},
        {"the same term with a minimum of two",
         {characterTerm("Qt")}, {{{"qd", 1.0, 1.3}}, {{10, "qt"}}}, 0.5f, "Qt", {{"qd", "Qt"}}, 2},
        {"a term without token ids",
         {CustomVocabularyTerm("Kubernetes")}, kubernetis, 0.5f, "kubernetis", {}},
        {"an empty token list",
         {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, std::vector<int>{}, std::vector<int>{})},
         kubernetis, 0.5f, "kubernetis", {}},
        {"token ids serve when there are no CTC ids",
         {CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, vocab::characterTokenIds("kubernetes"))},
         kubernetis, 0.5f, "Kubernetes", {{"kubernetis", "Kubernetes"}}},
        {"a stopword alone is never replaced",
         {characterTerm("Thee")}, {{{"the", 1.0, 1.4}}, {{10, "thee"}}}, 0.5f, "the", {}},
        {"a stopword inside a glued span needs 0.85: cata scores 4/7",
         {characterTerm("catalog")}, {{{"cat", 1.0, 1.3}, {"a", 1.3, 1.4}, {"log", 1.4, 1.8}}, {{10, "catalog"}}}, 0.5f,
         "cat a log", {}},
        {"a short word against a long term needs 0.8 (abcd: 0.67)",
         {characterTerm("abcdef")}, {{{"abcd", 1.0, 1.4}}, {{10, "abcdef"}}}, 0.6f, "abcd", {}},
        {"five characters are no short word (abcde: 0.83)",
         {characterTerm("abcdef")}, {{{"abcde", 1.0, 1.4}}, {{10, "abcdef"}}}, 0.6f, "abcdef", {{"abcde", "abcdef"}}},
        {"a next word that is the term itself is not glued to its neighbour",
         {characterTerm("Kubernetes")}, {{{"cube", 1.0, 1.4}, {"kubernetes", 1.4, 2.5}}, {{10, "kubernetes"}}}, 0.5f,
         "cube kubernetes", {}},
        // Glued, cu ber kubernetes would read 0.67 like the term and win over cuber (0.4).
        {"a second next word that is the term itself is not glued either",
         {characterTerm("Kubernetes")},
         {{{"cu", 1.0, 1.2}, {"ber", 1.2, 1.5}, {"kubernetes", 1.5, 2.6}}, {{15, "kubernetes"}}}, 0.5f,
         "cu ber kubernetes", {}},
        {"below the similarity threshold",
         {characterTerm("Kubernetes")}, kubernetis, 0.95f, "kubernetis", {}},
    };
    // "abcd" against "abcdef" is 1 − 2/6 ≈ 0.67, short of the raised 0.8. "abcde" has five
    // characters, so the plain 0.6 holds and 0.83 passes. The Qt rows show that the default
    // minimum term length excludes a two-letter term, while a minimum of 2 admits it. The
    // threshold of 0.95 lies above 0.9.
    expectCases(rows);
}

// The stable orders and the strict comparisons, one row each.
TEST_F(TermCentricRescoringTest, OrderAndTieRules) {
    // "kubernetez" is one edit from "Kubernetes" (0.9) and two from "Kubarnetes" (0.8).
    const vocab::RescoreScript kubernetez{{{"kubernetez", 1.0, 2.1}}, {{10, "kubernetes"}}};
    // "kubernete" is one edit short of both "Kubernetes" and "Kubernetea", 1 − 1/10 = 0.9 each, so
    // only the list order can settle the tie.
    const vocab::RescoreScript kubernete{{{"kubernete", 1.0, 2.0}}, {{10, "kubernetes"}}};
    const std::vector<Case> rows = {
        {"more similar term wins (0.9 over 0.8), listed second",
         {characterTerm("Kubarnetes"), characterTerm("Kubernetes")}, kubernetez, 0.5f, "Kubernetes",
         {{"kubernetez", "Kubernetes"}}},
        {"more similar term wins (0.9 over 0.8), listed first",
         {characterTerm("Kubernetes"), characterTerm("Kubarnetes")}, kubernetez, 0.5f, "Kubernetes",
         {{"kubernetez", "Kubernetes"}}},
        {"equal similarity: the first pending wins",
         {characterTerm("Kubernetea"), characterTerm("Kubernetes")}, kubernete, 0.5f, "Kubernetea",
         {{"kubernete", "Kubernetea"}}},
        {"equal similarity, other order",
         {characterTerm("Kubernetes"), characterTerm("Kubernetea")}, kubernete, 0.5f, "Kubernetes",
         {{"kubernete", "Kubernetes"}}},
        {"a glued reading only as similar as the word alone is not taken (0.8 = 0.8)",
         {characterTerm("Kubernetes")}, {{{"kubernet", 1.0, 1.9}, {"zz", 1.9, 2.2}}, {{10, "kubernetes"}}}, 0.5f,
         "Kubernetes zz", {{"kubernet", "Kubernetes"}}},
        {"a glued reading more similar is taken",
         {characterTerm("Kubernetes")}, {{{"kubernet", 1.0, 1.9}, {"es", 1.9, 2.2}}, {{10, "kubernetes"}}}, 0.5f,
         "Kubernetes", {{"kubernet es", "Kubernetes"}}},
        // 0.6 = 1 − 2/5 in floats: kafxy against kafka reaches the threshold exactly.
        {"similarity equal to the threshold is accepted",
         {characterTerm("kafka")}, {{{"kafxy", 1.0, 1.6}}, {{10, "kafka"}}}, 0.6f, "kafka", {{"kafxy", "kafka"}}},
        // 1 − 9/20 is 0.55 in floats as well.
        {"a phrase span equal to the 0.55 floor is accepted",
         {characterTerm("abcdefghij klmnopqrs")},
         {{{"abcdefghij", 1.0, 2.1}, {"zzzzzzzzz", 2.1, 3.1}}, {{10, "abcdefghij klmnopqrs"}}}, 0.3f,
         "abcdefghij klmnopqrs", {{"abcdefghij zzzzzzzzz", "abcdefghij klmnopqrs"}}},
    };
    // "kubernet" alone scores 1 − 2/10 = 0.8, and a glued reading must beat that strictly. "kafxy"
    // is two edits from the five letters of "kafka". In the last row each side has 20 characters
    // and 9 differ. The row's threshold of 0.3 lies below the phrase floor, so the floor decides.
    expectCases(rows);
}

}  // namespace
}  // namespace tessaro::term_centric_rescoring_tests
