/*
 * Exercises the rest of VocabularyRescorer: create and its tokenizer folder, the refusal of
 * meaningless settings, a window rescored end to end with a spotter's log-probabilities, and the
 * adaptive weight formula. It also covers the text helpers the passes rely on. These build timed
 * words from tokens, recognize word boundaries, normalize text and carry capitalization over. They
 * also compute edit-distance similarity and its thresholded shortcut, gather the normalized forms
 * of terms and hold the stopword list. Tests that touch files get a temporary home from the
 * fixture.
 */
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"
#include "tests/support/vocabulary/RescorerFixtures.h"

namespace tessaro::vocabulary_rescorer_tests {
namespace {

namespace vocab = testing::vocabulary;
using Rescorer = VocabularyRescorer;

// The word-boundary mark that a token carries at the start of a word, as the isWordBoundary and
// stripWordBoundaryPrefix checks below show.
const std::string mark = "\xE2\x96\x81";

class VocabularyRescorerTest : public ::testing::Test {
protected:
    testing::TemporaryHome home_;
};

TEST_F(VocabularyRescorerTest, CreateLoadsTheTokenizerOfTheGivenFolderAndNothingElse) {
    const auto tokenizerFolder = vocab::writeCharacterTokenizer(home_.root() / "ctc");
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {vocab::characterTerm("Kubernetes")};
    const Rescorer::Config config{false, 5};
    const Rescorer rescorer =
        Rescorer::create(vocab::syntheticSpotter(home_.root() / "spotter"), vocabulary, config, tokenizerFolder);

    // ASSERT stops the test before a null tokenizer could be dereferenced on the next line.
    ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
    // The character tokenizer written above gives three ids for two letters.
    EXPECT_EQ(rescorer.ctcTokenizer()->encode("ab"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rescorer.vocabulary().terms, vocabulary.terms);
    EXPECT_FALSE(rescorer.config().useAdaptiveThresholds);
    EXPECT_EQ(rescorer.config().referenceTokenCount, 5);
    // The BK tree is neither requested nor built, while its maximum distance still reads 3.
    EXPECT_FALSE(rescorer.useBKTree());
    EXPECT_FALSE(rescorer.hasBKTree());
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
}

TEST_F(VocabularyRescorerTest, CreateWithoutFolderReadsTheDefaultFolderOfTheSmallCtcModel) {
    const auto spotter = vocab::syntheticSpotter(home_.root() / "spotter");
    const auto defaultFolder = MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
    // With nothing in the default folder, create throws, and the message names that folder.
    const auto missing = testing::errorThrownBy<CtcTokenizer::Error>(
        [&] { Rescorer::create(spotter, CustomVocabularyContext{}); });
    EXPECT_EQ(missing.kind(), CtcTokenizer::Error::Case::tokenizerNotFound);
    EXPECT_EQ(std::string(missing.what()), "tokenizer.json not found at " + defaultFolder.string());

    // Writing the tokenizer into that folder makes the same call succeed.
    vocab::writeCharacterTokenizer(defaultFolder);
    const Rescorer rescorer = Rescorer::create(spotter, CustomVocabularyContext{});
    ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
    EXPECT_EQ(rescorer.ctcTokenizer()->encode("z"), (std::vector<int>{1, 27}));
    // The default configuration is adaptive, with a reference of 3 tokens.
    EXPECT_TRUE(rescorer.config().useAdaptiveThresholds);
    EXPECT_EQ(rescorer.config().referenceTokenCount, 3);
}

// The word-centric pass would ask 0.85 of the span "new yrok" for its stopword; the term-centric
// pass does not, so the replacement shows which pass ran.
TEST_F(VocabularyRescorerTest, CreatedRescorerTakesTheTermCentricPassForAnyVocabularySize) {
    const auto tokenizerFolder = vocab::writeCharacterTokenizer(home_.root() / "ctc");
    const auto spotter = vocab::syntheticSpotter(home_.root() / "spotter");
    const vocab::RescoreScript script{{{"i", 0.0, 0.2}, {"love", 0.2, 0.6}, {"new", 0.6, 0.9}, {"yrok", 0.9, 1.3}},
                                      {{6, "new york"}}};
    // For one, twelve and two hundred terms alike, the created rescorer keeps the BK tree off and
    // gives the term-centric result.
    for (const int termCount : {1, 12, 200}) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = {vocab::characterTerm("new york")};
        // Fills the vocabulary with "term1", "term2" and so on, which the script's words never
        // resemble.
        for (int t = 1; t < termCount; ++t) vocabulary.terms.push_back(vocab::characterTerm("term" + std::to_string(t)));
        const Rescorer rescorer = Rescorer::create(spotter, vocabulary, Rescorer::Config::defaultConfig(), tokenizerFolder);
        EXPECT_FALSE(rescorer.useBKTree()) << termCount;
        EXPECT_EQ(vocab::rescoreScript(rescorer, script, 0.5f).text, "i love new york") << termCount;
    }
}

TEST_F(VocabularyRescorerTest, CreateFailsForAFolderWithoutTokenizer) {
    const auto error = testing::errorThrownBy<CtcTokenizer::Error>([&] {
        Rescorer::create(vocab::syntheticSpotter(home_.root() / "spotter"), CustomVocabularyContext{},
                         Rescorer::Config::defaultConfig(), home_.root() / "empty");
    });
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Case::tokenizerNotFound);
}

// The sliding-window recognizer's road: the spotter computes the window's log-probabilities from
// the audio, the rescorer rewrites the window's text with them. The synthetic models say one token
// per 0.1 s frame; "dot" encodes to "<unk>" (for "▁do") and "t" in their vocabulary.
TEST_F(VocabularyRescorerTest, RescoresAWindowWithTheSpottersLogProbabilities) {
    const auto folder = vocab::writeCtcSpotModelFolder(home_.root() / "ctc");
    const int dog = 2;
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("dog", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{dog})};
    const Rescorer rescorer = Rescorer::create(CtcKeywordSpotter(vocab::openCtcSpotModels(folder), vocab::ctcSpotBlankId),
                                               vocabulary, Rescorer::Config::defaultConfig(), folder);
    // The weight and the threshold come from the constants for a vocabulary of one term.
    const auto settings = ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(vocabulary.terms.size()));
    // Two timed tokens, each opening a word with the mark: "my" from 0.0 to 0.4 s and "dot" from
    // 0.5 to 0.8 s.
    const std::vector<TokenTiming> timings = {{mark + "my", 11, 0.0, 0.4, 0.9f}, {mark + "dot", 12, 0.5, 0.8, 0.6f}};

    struct Row {
        const char* name;
        std::map<int, int> said;  // frame -> token id
        std::string expected;
    };
    const Row rows[] = {
        {"the audio says dog", {{6, dog}}, "my dog"},
        {"the audio says what was transcribed", {{5, 0}, {6, 5}}, "my dot"},
    };
    for (const Row& row : rows) {
        // The spotter turns 16 kHz audio carrying the row's tokens into log-probabilities and
        // reports its frame duration. That duration must be 0.1 s for the frames chosen above to
        // land inside the word "dot".
        const auto spotted = rescorer.spotter().spotKeywordsWithLogProbs(vocab::ctcSpotAudio(16000, row.said),
                                                                         rescorer.vocabulary(), std::nullopt);
        ASSERT_NEAR(spotted.frameDuration, 0.1, 1e-9) << row.name;
        // The window's text is rewritten with the spotter's own matrix and frame duration, using
        // the default margin.
        const auto output = rescorer.ctcTokenRescore("my dot", timings, spotted.logProbs, spotted.frameDuration,
                                                     settings.cbw, ContextBiasingConstants::defaultMarginSeconds,
                                                     settings.minSimilarity);
        EXPECT_EQ(output.text, row.expected) << row.name;
        // Only the row where the audio says "dog" may change the text.
        EXPECT_EQ(output.wasModified, row.expected != "my dot") << row.name;
        if (output.wasModified) {
            ASSERT_EQ(output.replacements.size(), 1u);
            EXPECT_EQ(output.replacements[0].originalWord, "dot");
            EXPECT_EQ(output.replacements[0].replacementWord, "dog");
            // The replacement's score must be strictly above the original's.
            EXPECT_LT(output.replacements[0].originalScore, *output.replacements[0].replacementScore);
        }
    }
}

// Settings that would make every weight infinite or NaN, or carry a meaningless threshold into
// integer conversions, are refused when the rescorer is made, naming the field and the value.
TEST_F(VocabularyRescorerTest, SettingsWithoutMeaningAreRefusedWhenTheRescorerIsMade) {
    const struct {
        int referenceTokenCount;
        float minSimilarity;
        std::string detail;
    } cases[] = {
        {0, 0.5f, "referenceTokenCount must be at least 1, got 0"},
        {-3, 0.5f, "referenceTokenCount must be at least 1, got -3"},
        {3, std::nanf(""), "minSimilarity must lie between 0 and 1, got nan"},
        {3, 1e30f, "minSimilarity must lie between 0 and 1, got 1e+30"},
        {3, -0.5f, "minSimilarity must lie between 0 and 1, got -0.5"},
    };
    for (const auto& c : cases) {
        CustomVocabularyContext vocabulary;
        vocabulary.minSimilarity = c.minSimilarity;
        // Adaptive weighting is on, so referenceTokenCount takes part in the check.
        const Rescorer::Config config{true, c.referenceTokenCount};
        for (const bool useBKTree : {false, true}) {
            // Both search modes refuse the settings, and the error's detail names the field and
            // the bad value.
            const auto error = testing::errorThrownBy<SlidingWindowAsrError>(
                [&] { vocab::characterRescorer(home_.root() / "bad", vocabulary, useBKTree, config); });
            EXPECT_EQ(error.kind(), SlidingWindowAsrError::Case::invalidConfiguration);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    // 0 and 1 are both accepted, so the similarity range is inclusive at both ends. A reference of
    // 1 is the smallest one allowed.
    CustomVocabularyContext edges;
    for (const float minSimilarity : {0.0f, 1.0f}) {
        edges.minSimilarity = minSimilarity;
        EXPECT_NO_THROW(vocab::characterRescorer(home_.root() / "edges", edges, true, Rescorer::Config{true, 1}));
    }
}

// A threshold given to one rescoring call without meaning finds nothing, without undefined
// conversions in the tree search.
TEST_F(VocabularyRescorerTest, ATreeSearchWithAThresholdWithoutMeaningFindsNothing) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {vocab::characterTerm("Kubernetes")};
    const Rescorer rescorer = vocab::characterRescorer(home_.root() / "tree", vocabulary, true);
    // NaN and a huge positive threshold match nothing. A huge negative one is met by every term.
    for (const float minSimilarity : {std::nanf(""), 1e30f, -1e30f}) {
        const auto candidates = rescorer.findCandidateTermsForWord("kubernetis", {"and"}, minSimilarity);
        if (minSimilarity < 0) {
            EXPECT_FALSE(candidates.empty());  // every term is at least that similar
        } else {
            EXPECT_TRUE(candidates.empty()) << minSimilarity;
        }
    }
}

// The weights are the formula base × (1 + 0.3 × log2(n / r)) evaluated by hand.
TEST(VocabularyRescorerConfig, AdaptiveWeightGrowsWithTheLogarithmOfTheTokenCount) {
    struct Row {
        bool adaptive;
        int reference;
        float base;
        int tokens;
        float expected;
    };
    // Traced: 12 tokens with base 3 and reference 3 give 3 × (1 + 0.3 × log2 4) = 4.8, and 4
    // tokens give 3 × (1 + 0.3 × 0.415) ≈ 3.3735. 0 tokens give the base rather than a log of
    // zero, and the non-adaptive rows always give the base.
    const Row rows[] = {
        {false, 3, 3.0f, 12, 3.0f},  {false, 3, 3.0f, 100, 3.0f}, {true, 3, 3.0f, 0, 3.0f},
        {true, 3, 3.0f, 3, 3.0f},    {true, 3, 3.0f, 4, 3.37353f}, {true, 3, 3.0f, 6, 3.9f},
        {true, 3, 3.0f, 12, 4.8f},   {true, 3, 3.0f, 24, 5.7f},   {true, 3, 2.5f, 6, 3.25f},
        {true, 3, 2.5f, 12, 4.0f},   {true, 6, 3.0f, 6, 3.0f},    {true, 6, 3.0f, 12, 3.9f},
    };
    for (const Row& row : rows) {
        const Rescorer::Config config{row.adaptive, row.reference};
        EXPECT_NEAR(config.adaptiveCbw(row.base, row.tokens), row.expected, 1e-5)
            << row.adaptive << " " << row.reference << " " << row.base << " " << row.tokens;
    }
    // Config{} with 6 tokens: log2(6 / 3) = 1, so the weight is 3 × 1.3 = 3.9, equal to this float
    // expression exactly.
    EXPECT_EQ(Rescorer::Config{}.adaptiveCbw(3.0f, 6), 3.0f * (1.0f + 0.3f * 1.0f));
}

TEST(VocabularyRescorerWords, TokensAreGluedIntoTimedWords) {
    struct Row {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<Rescorer::WordTiming> expected;
    };
    // The id and confidence are fixed; only the text and times matter to word building.
    const auto token = [](std::string text, double start, double end) { return TokenTiming{text, 7, start, end, 0.5f}; };
    // A word's time runs from its first piece's start to its last piece's end: "ne" at 0.2 s and
    // "tes" ending at 0.5 s make "netes" from 0.2 to 0.5 s.
    const Row rows[] = {
        {"boundaries open words, a plain piece extends one",
         {token(mark + "kuber", 0.0, 0.2), token(mark + "ne", 0.2, 0.4), token("tes", 0.4, 0.5)},
         {{"kuber", 0.0, 0.2}, {"netes", 0.2, 0.5}}},
        {"pieces without boundary make one word",
         {token("ku", 0.1, 0.2), token("be", 0.3, 0.6)},
         {{"kube", 0.1, 0.6}}},
        {"blank and pad do not end a word",
         {token(mark + "ku", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("<pad>", 0.2, 0.3), token("be", 0.3, 0.4)},
         {{"kube", 0.0, 0.4}}},
        {"a lone mark's time belongs to no word",
         {token(mark, 0.0, 0.1), token("ok", 0.2, 0.3), token("ay", 0.3, 0.4)},
         {{"okay", 0.2, 0.4}}},
        {"a space is a boundary too", {token(" a", 0.0, 0.1), token(" b", 0.1, 0.2)}, {{"a", 0.0, 0.1}, {"b", 0.1, 0.2}}},
        {"punctuation stays glued", {token(mark + "yes", 0.0, 0.1), token(",", 0.1, 0.2)}, {{"yes,", 0.0, 0.2}}},
        {"white space is trimmed", {token(mark + "\t a ", 0.0, 0.1)}, {{"a", 0.0, 0.1}}},
        {"no tokens", {}, {}},
        {"only skipped tokens", {token("", 0, 1), token("<blank>", 1, 2), token("<pad>", 2, 3)}, {}},
    };
    for (const Row& row : rows) {
        // Compared as whole vectors, so the times must match as well as the words.
        EXPECT_EQ(Rescorer::buildWordTimings(row.tokens), row.expected) << row.name;
    }
}

TEST(VocabularyRescorerWords, BoundaryIsTheMarkOrASpaceStandingAlone) {
    EXPECT_TRUE(isWordBoundary(mark + "a"));
    EXPECT_TRUE(isWordBoundary(mark));
    EXPECT_TRUE(isWordBoundary(" a"));
    // A mark after the first character does not make a boundary.
    EXPECT_FALSE(isWordBoundary("a" + mark));
    EXPECT_FALSE(isWordBoundary(""));
    // A combining mark after the space makes one character that is no space.
    EXPECT_FALSE(isWordBoundary(" \xCC\x81"));
    EXPECT_EQ(stripWordBoundaryPrefix(mark + "word"), "word");
    EXPECT_EQ(stripWordBoundaryPrefix(" word"), "word");
    EXPECT_EQ(stripWordBoundaryPrefix("word"), "word");
    // A lone mark strips to an empty string.
    EXPECT_EQ(stripWordBoundaryPrefix(mark), "");
}

TEST(VocabularyRescorerText, NormalizationKeepsWordsAndOneSpaceBetweenThem) {
    // Apostrophes and hyphens inside words stay, while periods vanish ("U.S.A." becomes "usa").
    // "&" drops out and its spaces merge. Tab and newline separate words, but a carriage return is
    // removed without separating. Capital É becomes é, and a leading mark is stripped.
    const std::pair<std::string, std::string> rows[] = {
        {"  Hello   World, Again!  ", "hello world again"},
        {"...", ""},
        {"", ""},
        {"Rock'n'Roll well-known", "rock'n'roll well-known"},
        {"U.S.A. trip", "usa trip"},
        {"salt & pepper", "salt pepper"},
        {"tab\tand\nline", "tab and line"},
        {"carriage\rreturn", "carriagereturn"},
        {"no\xC2\xA0" "break", "nobreak"},  // a no-break space is neither kept nor a separator
        {"Caf\xC3\x89 n\xC2\xBA 3\xC2\xBD", "caf\xC3\xA9 n\xC2\xBA 3\xC2\xBD"},
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},  // marks kept as written
        {"\xE2\x96\x81word", "word"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(Rescorer::normalizeForSimilarity(text), expected) << text;
    }
}

TEST(VocabularyRescorerText, CapitalizationOfTheFirstLetterIsCarriedOver) {
    struct Row {
        const char* original;
        const char* replacement;
        const char* expected;
    };
    // Only the first character's case is copied. "CUBER" gives "Kubernetes", not all capitals,
    // "iPhone" becomes "IPhone" and "ß" uppercases to "SS". A first character that is a digit, or
    // missing, leaves the replacement as it is.
    const Row rows[] = {
        {"Kubernetis", "kubernetes", "Kubernetes"},
        {"kubernetis", "kubernetes", "kubernetes"},
        {"Cuber", "iPhone", "IPhone"},
        {"CUBER", "kubernetes", "Kubernetes"},
        {"cuber", "Kubernetes", "Kubernetes"},
        {"Five", "5g", "5g"},
        {"", "kubernetes", "kubernetes"},
        {"1st", "kubernetes", "kubernetes"},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"Strasse", "\xC3\x9F" "a", "SSa"},
        {"Word", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Rescorer::preserveCapitalization(row.original, row.replacement), row.expected) << row.original;
    }
}

// Expected values are 1 − edits / longer length evaluated in 32-bit floats, as the rescorer does:
// 1 − 6 / 10 is 0.39999998, not the float nearest 0.4.
TEST(VocabularyRescorerText, SimilarityIsOneMinusEditsOverTheLongerLength) {
    struct Row {
        const char* a;
        const char* b;
        int edits;
        int longer;
    };
    // Comparison ignores case and canonical composition, and counts characters, not bytes: "été"
    // against "etes" is 3 edits over 4.
    const Row rows[] = {
        {"word", "", 4, 4},
        {"cats", "cars", 1, 4},
        {"kubernetes", "KUBERNETES", 0, 10},
        {"kubernetis", "kubernetes", 1, 10},
        {"cuber", "kubernetes", 6, 10},
        {"new york city", "new york", 5, 13},
        {"\xC3\xA9t\xC3\xA9", "e\xCC\x81t\xC3\xA9", 0, 3},  // canonically equivalent
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", 0, 3},
        {"\xC3\xA9t\xC3\xA9", "ete", 2, 3},
        {"\xC3\xA9t\xC3\xA9", "etes", 3, 4},
    };
    for (const Row& row : rows) {
        // Computed with the same float operations, so EXPECT_EQ can demand exact equality.
        const float expected = 1.0f - static_cast<float>(row.edits) / static_cast<float>(row.longer);
        EXPECT_EQ(Rescorer::stringSimilarity(row.a, row.b), expected) << row.a << " / " << row.b;
    }
    // Two empty strings are fully similar, 1 rather than a division by zero.
    EXPECT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
    // The exact float expression matters here, not the rounded decimal.
    EXPECT_NE(Rescorer::stringSimilarity("cuber", "kubernetes"), 0.4f);
}

// The passes skip most distances below the threshold in force; whatever is at or above it must
// come out exactly as the full computation has it. Random words of a small alphabet, capitals
// included, against thresholds around the ones the passes use (fixed seed).
TEST(VocabularyRescorerText, ThresholdedSimilarityIsExactFromTheThresholdUp) {
    // A fixed seed makes the 3000 pairs the same on every run.
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> letter(0, 5);
    const auto word = [&] {
        std::string made(static_cast<size_t>(length(generator)), 'a');
        // Six letters, two of them capitals, make many near matches and ties of equal length.
        for (char& c : made) c = "abcdAB"[letter(generator)];
        return made;
    };
    // The floors outside 0 to 1 (−1 and 1.5) check both ends of the range too.
    const float floors[] = {-1.0f, 0.0f, 0.3f, 0.5f, 0.55f, 0.6f, 0.75f, 0.85f, 0.9f, 1.0f, 1.5f};
    for (int pair = 0; pair < 3000; ++pair) {
        const std::string a = word();
        const std::string b = word();
        const float full = Rescorer::stringSimilarity(a, b);
        for (const float floor : floors) {
            const float shortcut = rescorer_text::similarityAtLeast(a, b, floor);
            // At or above the floor, the shortcut must equal the full value. Below it, the
            // shortcut only has to stay under the floor.
            if (full >= floor) {
                EXPECT_EQ(shortcut, full) << a << " / " << b << " at " << floor;
            } else {
                EXPECT_LT(shortcut, floor) << a << " / " << b << " at " << floor;
            }
        }
    }
    // A NaN floor gives the full similarity, here 1 − 1/10 = 0.9.
    EXPECT_EQ(rescorer_text::similarityAtLeast("kubernetis", "Kubernetes", std::nanf("")), 0.9f);
}

class VocabularyRescorerFormsTest : public VocabularyRescorerTest {
protected:
    // Builds a rescorer over the given terms in a fresh numbered folder.
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return vocab::characterRescorer(home_.root() / std::to_string(++made_), vocabulary);
    }
    int made_ = 0;
};

TEST_F(VocabularyRescorerFormsTest, FormsAreTheTextThenAliasesOfEntriesWithTheSameText) {
    const CustomVocabularyTerm plain = vocab::characterTerm("Kubernetes");
    const CustomVocabularyTerm york = vocab::characterTerm("New York", std::vector<std::string>{"NYC", "new-york", "New  York!"});
    const CustomVocabularyTerm yorkAgain = vocab::characterTerm("new york", std::vector<std::string>{"Big Apple", "nyc"});
    const CustomVocabularyTerm outsider = vocab::characterTerm("NEW YORK", std::vector<std::string>{"gotham"});
    const Rescorer withVocabulary = rescorer({plain, york, vocab::characterTerm("Kafka"), yorkAgain});

    // In every row here, each form is paired with a count equal to its number of words.
    EXPECT_EQ(withVocabulary.buildNormalizedForms(plain), (std::vector<Rescorer::NormalizedForm>{{"kubernetes", 1}}));
    // Both entries spelled "new york" lend their aliases, in vocabulary order; an alias that
    // normalizes to a form already seen adds nothing.
    EXPECT_EQ(withVocabulary.buildNormalizedForms(york),
              (std::vector<Rescorer::NormalizedForm>{{"new york", 2}, {"nyc", 1}, {"new-york", 1}, {"big apple", 2}}));
    // A term outside the vocabulary still brings its own aliases, last.
    EXPECT_EQ(withVocabulary.buildNormalizedForms(outsider),
              (std::vector<Rescorer::NormalizedForm>{{"new york", 2}, {"nyc", 1}, {"new-york", 1}, {"big apple", 2},
                                                     {"gotham", 1}}));
    // The set gathers the normalized text and aliases of each vocabulary entry without duplicates,
    // so the outsider's "gotham" is not in it.
    EXPECT_EQ(withVocabulary.buildVocabularyNormalizedSet(),
              (std::set<std::string>{"kubernetes", "new york", "nyc", "new-york", "kafka", "big apple"}));

    const Rescorer punctuationOnly = rescorer({vocab::characterTerm("C++", std::vector<std::string>{"!!", "cpp"})});
    // "C++" normalizes to "c", and "!!" to nothing, which does not enter the set.
    EXPECT_EQ(punctuationOnly.buildVocabularyNormalizedSet(), (std::set<std::string>{"c", "cpp"}));
}

TEST(VocabularyRescorerStopwords, HoldsTheListedWordsOnly) {
    const auto& words = Rescorer::stopwords();
    // Exactly 122 words. The lookup is case-sensitive, so "The" is not found, and the empty string
    // is no stopword.
    EXPECT_EQ(words.size(), 122u);
    for (const char* word : {"a", "the", "new", "thought", "last", "i", "between"}) EXPECT_TRUE(words.contains(word)) << word;
    for (const char* word : {"The", "york", "kubernetes", ""}) EXPECT_FALSE(words.contains(word)) << word;
}

}  // namespace
}  // namespace tessaro::vocabulary_rescorer_tests
