/*
 * Checks the language table and its script lookup, then TokenLanguageFilter. It covers which texts
 * match the Latin or Cyrillic script, and how filterTopK picks the highest-logit candidate whose
 * vocabulary piece fits a script and gives it a softmax probability taken over all candidates.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TokenLanguageFilter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// Word-boundary prefix used by the vocabulary pieces below.
const std::string boundary = "\xE2\x96\x81";

TEST(Language, RawValuesAndScripts) {
    // There are 18 languages; Serbian maps to Cyrillic while Bosnian maps to Latin.
    EXPECT_EQ(allLanguages().size(), 18u);
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    EXPECT_EQ(script(Language::russian), Script::cyrillic);
    // Raw values must match exactly, so upper case, three-letter, empty and unknown codes are all
    // rejected.
    for (const char* bad : {"SR", "srp", "", "zz"}) EXPECT_FALSE(languageFromRawValue(bad)) << bad;
    // Every language round-trips through its raw value.
    for (Language language : allLanguages()) EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
}

TEST(TokenLanguageFilter, ScriptSets) {
    struct Case {
        std::string text;
        bool latin, cyrillic;
    };
    // Texts with no letters, such as digits and punctuation, match both scripts. A mix of scripts,
    // the boundary mark alone, a control character and a malformed byte match neither.
    const Case cases[] = {
        {"", true, true},
        {"2024", true, true},
        {" .,!?", true, true},
        {"A", true, false},
        {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", true, false},      // Polish letters
        {"\xD0\xBF\xD1\x80\xD0\xB8", false, true},                  // Cyrillic
        {"\xD0\xBF" "A", false, false},                              // mixed
        {boundary, false, false},                                    // the mark itself matches neither
        {"\x01", false, false},
        {"\xC2\x85", false, false},                                  // U+0085
        {"e\xCC\x81", true, false},                                  // combining acute
        {"\xE1\xBA\xA1", true, false},                               // U+1EA1
        {"\xFF", false, false},                                      // malformed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
    }
}

TEST(TokenLanguageFilter, TopKChoosesBestCandidateInScript) {
    const std::unordered_map<int, std::string> vocabulary = {
        {1, boundary + "\xD0\xBF\xD1\x80\xD0\xB8"}, {2, boundary + "pri"}, {3, "ta"}, {4, boundary}, {5, "\xD0\xB0"},
    };
    // Only ids 2 and 3 are Latin; the tie at 3.0 keeps the earlier one.
    auto best = TokenLanguageFilter::filterTopK({1, 2, 3}, {2.0f, 3.0f, 3.0f}, vocabulary, Script::latin);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->tokenId, 2);
    // The softmax covers all three logits, not only the matching ones: e^3 / (e^2 + e^3 + e^3) = 1
    // / (e^-1 + 2), about 0.42.
    EXPECT_FLOAT_EQ(best->probability, 1.0f / (std::exp(-1.0f) + 2.0f));

    // A pure word-boundary piece always qualifies; an unknown id never does.
    best = TokenLanguageFilter::filterTopK({99, 4, 5}, {9.0f, 1.0f, 0.5f}, vocabulary, Script::latin);
    ASSERT_TRUE(best);
    // Id 99 has the top logit but no vocabulary entry, and id 5 is Cyrillic. That leaves the bare
    // boundary, id 4, even though matches rejects that mark on its own.
    EXPECT_EQ(best->tokenId, 4);

    const float negInf = -std::numeric_limits<float>::infinity();
    best = TokenLanguageFilter::filterTopK({1, 5}, {negInf, negInf}, vocabulary, Script::cyrillic);
    ASSERT_TRUE(best);
    // With every logit at -inf, the first candidate is kept and its probability is reported as 0.
    EXPECT_EQ(best->tokenId, 1);
    EXPECT_EQ(best->probability, 0.0f);

    // Ids beyond the logits are not considered.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1, 2}, {1.0f}, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({2}, {1.0f}, {}, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({1}, {1.0f}, vocabulary, Script::latin));
}

}  // namespace
}  // namespace tessaro
