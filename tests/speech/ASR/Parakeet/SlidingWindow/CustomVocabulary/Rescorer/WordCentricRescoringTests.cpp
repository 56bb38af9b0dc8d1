/*
 * Tests the vocabulary rescorer's word-centric candidate search, which is asked the same questions
 * once with a linear scan and once with a BK-tree, and the rescoring entry, which picks the
 * word-centric or term-centric pass by that tree flag. The fixture builds a fresh rescorer for
 * each call, in its own numbered directory under a temporary home. It flattens each match into a
 * (text, similarity, span) triple, so whole ordered result lists compare with ==. Expected
 * similarities come from helpers fed with edit counts and lengths, so each row shows the numbers
 * its value derives from.
 */
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/vocabulary/RescorerFixtures.h"

namespace tessaro::word_centric_rescoring_tests {
namespace {

namespace vocab = testing::vocabulary;
using Rescorer = VocabularyRescorer;
using vocab::characterTerm;
using Aliases = std::vector<std::string>;

// One flattened candidate; the defaulted == compares the float similarity exactly, with no
// tolerance, so expected values must come out of the same arithmetic.
struct Expected {
    std::string text;
    float similarity;
    int span;
    bool operator==(const Expected&) const = default;
};

// Lets gtest print a mismatching candidate list as readable triples instead of bytes.
std::ostream& operator<<(std::ostream& out, const Expected& expected) {
    return out << "(" << expected.text << ", " << expected.similarity << ", " << expected.span << ")";
}

class WordCentricRescoringTest : public ::testing::Test {
protected:
    // Every call makes a new rescorer under home_/<n>, with n pre-incremented from made_ (first is
    // "1"), so the linear and tree rescorers of one row never share a directory; minTermLength
    // falls back to the context's default.
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool useBKTree,
                      int minTermLength = CustomVocabularyContext::defaultMinTermLength) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        vocabulary.minTermLength = minTermLength;
        return vocab::characterRescorer(home_.root() / std::to_string(++made_), vocabulary, useBKTree);
    }

    // Keeps the order findCandidateTermsForWord returns, because the rows compare whole vectors
    // and ordering is part of what is tested.
    static std::vector<Expected> candidates(const Rescorer& used, const std::string& word,
                                            const std::vector<std::string>& adjacent, float minSimilarity) {
        std::vector<Expected> found;
        for (const auto& match : used.findCandidateTermsForWord(word, adjacent, minSimilarity)) {
            found.push_back({match.term.text(), match.similarity, match.spanLength});
        }
        return found;
    }

    testing::TemporaryHome home_;
    // Counter that names each rescorer's subdirectory; only ever incremented.
    int made_ = 0;
};

// Plain similarity 1 − edits/longer length; for example 1 edit in "kubernetes" (10) gives 0.9.
float similarityOf(int edits, int longer) { return 1.0f - static_cast<float>(edits) / static_cast<float>(longer); }

// P(a, b) = S(a, b) × √(shorter / longer) for glued readings.
float gluedSimilarityOf(int edits, int lengthA, int lengthB) {
    const auto a = static_cast<float>(lengthA);
    const auto b = static_cast<float>(lengthB);
    // Example from the three-word row: gluedSimilarityOf(1, 2, 3) is (1 − 1/3) × √(2/3), about
    // 0.667 × 0.816 ≈ 0.544.
    return similarityOf(edits, std::max(lengthA, lengthB)) * std::sqrt(std::min(a, b) / std::max(a, b));
}

// The same question to the linear scan and to the BK-tree: where their limits differ, so do the
// answers.
TEST_F(WordCentricRescoringTest, CandidateTermsForAWord) {
    // Each row carries two expected lists because the same terms and query go to both a
    // linear-scan rescorer and a BK-tree rescorer.
    struct Row {
        const char* name;
        std::vector<std::string> terms;
        std::string word;
        std::vector<std::string> adjacent;
        float minSimilarity;
        std::vector<Expected> linear;
        std::vector<Expected> tree;
    };
    // In the eleven-character row, 4 edits give 1 − 4/11 ≈ 0.636, above 0.6, so the linear scan
    // finds the term while the tree, capped at three edits for a word, returns nothing; the phrase
    // row with 4 edits is found by both because phrases allow four.
    const Row rows[] = {
        {"one edit in ten characters", {"kubernetes", "kafka"}, "kubernetis", {}, 0.6f,
         {{"kubernetes", similarityOf(1, 10), 1}}, {{"kubernetes", similarityOf(1, 10), 1}}},
        // The tree also reaches the phrase "cuber netes" (2 edits in 11).
        {"two words glued", {"kubernetes"}, "cuber", {"netes"}, 0.6f,
         {{"kubernetes", similarityOf(1, 10), 2}},
         {{"kubernetes", similarityOf(1, 10), 2}, {"kubernetes", similarityOf(2, 11), 2}}},
        // In the tree every query may find every term: the phrase "a b c" reaches "abc" too.
        {"no three-word glue under six characters", {"abc"}, "a", {"b", "c"}, 0.0f,
         {{"abc", gluedSimilarityOf(1, 2, 3), 2}, {"abc", similarityOf(2, 3), 1}},
         {{"abc", similarityOf(2, 5), 3}, {"abc", gluedSimilarityOf(1, 2, 3), 2}, {"abc", similarityOf(2, 3), 2},
          {"abc", similarityOf(2, 3), 1}}},
        // The tree also compares the glued "newyork" with the phrase term; the linear scan never does,
        // and the tree's phrase limit (4) misses "new york city" at 5 edits.
        {"a phrase term against phrases", {"new york"}, "new", {"york", "city"}, 0.6f,
         {{"new york", 1.0f, 2}, {"new york", similarityOf(5, 13), 3}},
         {{"new york", 1.0f, 2}, {"new york", gluedSimilarityOf(1, 7, 8), 2}}},
        {"a phrase term needs following words", {"new york"}, "new", {}, 0.0f, {}, {}},
        {"equal similarity: the longer span first", {"abce", "abcd x y"}, "abcd", {"e", "f"}, 0.75f,
         {{"abcd x y", 0.75f, 3}, {"abce", 0.75f, 1}}, {{"abcd x y", 0.75f, 3}, {"abce", 0.75f, 1}}},
        // 1 − 2/5 is 0.6f; the tree's limit is trunc(0.39999998 × 5) = 1 edit.
        {"similarity equal to the threshold", {"kafka"}, "kafxy", {}, 0.6f,
         {{"kafka", 0.6f, 1}}, {}},
        {"an eight-character word searches three edits", {"abcdefgh"}, "abcdezzz", {}, 0.6f,
         {{"abcdefgh", similarityOf(3, 8), 1}}, {{"abcdefgh", similarityOf(3, 8), 1}}},
        {"a word never searches beyond three edits", {"abcdefghijk"}, "abcdefgzzzz", {}, 0.6f,
         {{"abcdefghijk", similarityOf(4, 11), 1}}, {}},
        {"a phrase searches four edits", {"abcd efghij"}, "abcd", {"efzzzz"}, 0.6f,
         {{"abcd efghij", similarityOf(4, 11), 2}}, {{"abcd efghij", similarityOf(4, 11), 2}}},
        {"an empty word has no candidates", {"kubernetes"}, "", {"kubernetes"}, 0.0f, {}, {}},
    };
    // Rows share one test body, so every expectation streams row.name and the mode to tell
    // failures apart.
    for (const Row& row : rows) {
        std::vector<CustomVocabularyTerm> terms;
        for (const std::string& text : row.terms) terms.push_back(characterTerm(text));
        EXPECT_EQ(candidates(rescorer(terms, false), row.word, row.adjacent, row.minSimilarity), row.linear)
            << row.name << " (linear)";
        EXPECT_EQ(candidates(rescorer(terms, true), row.word, row.adjacent, row.minSimilarity), row.tree)
            << row.name << " (tree)";
    }
}

// Two entries with identical text but different aliases must both come back, in vocabulary order
// and with equal similarity, in both search modes.
TEST_F(WordCentricRescoringTest, EntriesWithTheSameTextKeepVocabularyOrder) {
    const CustomVocabularyTerm first = characterTerm("Kubernetes", Aliases{"first"});
    const CustomVocabularyTerm second = characterTerm("Kubernetes", Aliases{"second"});
    for (const bool useBKTree : {false, true}) {
        const auto found = rescorer({first, second}, useBKTree).findCandidateTermsForWord("kubernetis", {}, 0.6f);
        // ASSERT ends the test before found[0] and found[1] are indexed if the count is wrong.
        ASSERT_EQ(found.size(), 2u) << useBKTree;
        EXPECT_EQ(found[0].term, first) << useBKTree;
        EXPECT_EQ(found[1].term, second) << useBKTree;
        EXPECT_EQ(found[0].similarity, found[1].similarity) << useBKTree;
    }
}

// wordCentric is the expected output with the tree flag on and termCentric with it off;
// minTermLength defaults as in the fixture.
struct PassCase {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    vocab::RescoreScript script;
    float minSimilarity;
    std::string wordCentric;
    std::string termCentric;
    int minTermLength = CustomVocabularyContext::defaultMinTermLength;
};

// The entry takes the word-centric pass only for a rescorer with the BK-tree flag; the two passes
// differ where their rules do.
TEST_F(WordCentricRescoringTest, EntryChoosesThePassByTheTreeFlag) {
    // The third word carries a trailing comma, and neither expected output keeps it after
    // replacement.
    const vocab::RescoreScript kubernetis{{{"I", 0.0, 0.2}, {"use", 0.2, 0.5}, {"kubernetis,", 0.5, 1.6}},
                                          {{5, "kubernetes"}}};
    // Rows where both outputs match show shared behaviour; the stopword phrase and the other
    // entry's alias are where the passes diverge, and the two Qt rows differ only in minTermLength
    // (default keeps "qd", a minimum of 2 yields "Qt").
    const std::vector<PassCase> rows = {
        {"a misspelt word", {characterTerm("Kubernetes")}, kubernetis, 0.5f, "I use Kubernetes", "I use Kubernetes"},
        {"split words", {characterTerm("Kubernetes")}, {{{"cuber", 1.0, 1.5}, {"netes", 1.5, 2.1}}, {{10, "kubernetes"}}},
         0.6f, "Kubernetes", "Kubernetes"},
        // new is a stopword: the word-centric pass asks 0.85 of the span, the phrase search does not.
        {"a phrase with a stopword", {characterTerm("new york")},
         {{{"i", 0.0, 0.2}, {"love", 0.2, 0.6}, {"new", 0.6, 0.9}, {"yrok", 0.9, 1.3}}, {{6, "new york"}}}, 0.5f,
         "i love new yrok", "i love new york"},
        {"a stopword alone", {characterTerm("Thee")}, {{{"the", 1.0, 1.4}}, {{10, "thee"}}}, 0.5f, "the", "the"},
        {"a term shorter than the minimum", {characterTerm("Qt")}, {{{"qd", 1.0, 1.3}}, {{10, "qt"}}}, 0.5f, "qd", "qd"},
        {"the same term with a minimum of two", {characterTerm("Qt")}, {{{"qd", 1.0, 1.3}}, {{10, "qt"}}}, 0.5f, "Qt",
         "Qt", 2},
        // The word-centric search compares words with terms' texts only: the alias owner is no
        // candidate there.
        {"another entry's alias blocks the span", {characterTerm("Kubernetes"), characterTerm("K8s", Aliases{"kubernetis"})},
         {{{"kubernetis", 1.0, 2.1}}, {{10, "kubernetes"}}}, 0.5f, "kubernetis", "K8s"},
        {"the term's own alias does not", {characterTerm("Kubernetes", Aliases{"kubernetis"})},
         {{{"kubernetis", 1.0, 2.1}}, {{10, "kubernetes"}}}, 0.5f, "Kubernetes", "Kubernetes"},
        {"the transcript already has the term", {characterTerm("Kubernetes")},
         {{{"Kubernetes", 1.0, 2.1}}, {{10, "kubernetes"}}}, 0.0f, "Kubernetes", "Kubernetes"},
    };
    // Each row runs under both flags and picks its expectation by the flag.
    for (const PassCase& row : rows) {
        for (const bool useBKTree : {true, false}) {
            // A new rescorer per run, so state from the tree run cannot leak into the linear run.
            const auto output =
                vocab::rescoreScript(rescorer(row.terms, useBKTree, row.minTermLength), row.script, row.minSimilarity);
            const std::string& expected = useBKTree ? row.wordCentric : row.termCentric;
            EXPECT_EQ(output.text, expected) << row.name << (useBKTree ? " (word-centric)" : " (term-centric)");
        }
    }
}

// The tree finds cuber netes twice, glued (0.9) and as a phrase (9/11): both win against the
// audio, and only the more similar one is applied.
TEST_F(WordCentricRescoringTest, OneSpanIsReplacedOnce) {
    // Both words of the span go to one replacement, so originalWord is the two words joined by a
    // single space.
    const auto output = vocab::rescoreScript(rescorer({characterTerm("Kubernetes")}, true),
                                             {{{"cuber", 1.0, 1.5}, {"netes", 1.5, 2.1}}, {{10, "kubernetes"}}}, 0.5f);
    EXPECT_EQ(output.text, "Kubernetes");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cuber netes");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubernetes");
    // rfind(prefix, 0) == 0 checks only that the reason starts with this text, leaving the score
    // after "=" unchecked.
    EXPECT_EQ(output.replacements[0].reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u);
}

}  // namespace
}  // namespace tessaro::word_centric_rescoring_tests
