#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(StringUtils, LevenshteinDistanceOverUserPerceivedCharacters) {
    struct Case {
        std::string a, b;
        int distance;
    };
    const Case cases[] = {
        {"", "hello", 5},
        {"hello", "", 5},
        {"", "", 0},
        {"word", "word", 0},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"ab", "ba", 2},  // no transposition
        {"Word", "word", 1},  // case counts: one substitution per changed letter
        {"WORD", "word", 4},
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},  // precomposed and decomposed are one character
        {"cafe\xCC\x81", "cafe", 1},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1},  // emoji with a skin tone is one character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", "!", 1},
        {"word ", "word", 1},
        {"a\r\nb", "ab", 1},  // CR LF is one character
        {"a\r\nb", "a\n\rb", 2},
        {"\r\n\xC3\xA9", "\r\ne\xCC\x81", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 3, 4, 5}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{7, 7}), 2);
}

}  // namespace
}  // namespace tessaro
