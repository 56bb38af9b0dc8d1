#include "app/Insertion/WordCount.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(WordCount, CountsRunsOfCharactersBetweenUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        size_t words;
    };
    const std::vector<Case> cases{
        {"", 0},
        {" \t\n\r\n ", 0},
        {"\u3000\u00A0\u2028", 0},  // ideographic space, no-break space, line separator
        {"hello", 1},
        {"hello world", 2},
        {"  hello\n\tworld  ", 2},
        {"one\u2028two\u0085three", 3},
        {"a\u00A0b", 2},
        {"caf\u00E9 cafe\u0301", 2},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x98\x80", 2},  // emoji with a skin tone, then another
        {" \u0301x", 1},  // a space carrying a combining mark is still white
        {"don't-stop", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(wordCount(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace morvane
