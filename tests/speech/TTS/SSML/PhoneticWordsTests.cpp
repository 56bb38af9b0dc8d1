/*
 * Checks which single characters count toward a phonetic word, and how many words lie before each
 * given byte position of a text.
 */
#include "speech/TTS/SSML/PhoneticWords.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(PhoneticWords, WordCharacters) {
    const struct {
        std::string character;
        bool isWord;
    } cases[] = {
        {"a", true},  {"\xC3\xA9", true},    {"e\xCC\x81", true},  {"\xE4\xB8\xAD", true},  // é, e + acute, 中
        {"7", true},  {"\xC2\xBD", true},                                                      // ½
        {"'", true},  {"\xE2\x80\x99", true}, {"\xCA\xBC", true},  {"\xE2\x80\x9B", true},
        {"\xE2\x80\xB5", true}, {"\xE2\x80\xB2", true},                                        // the six apostrophes
        {"#", true},  {"*", true},            {"\xC2\xA9", true},  {"\xF0\x9F\x98\x80", true},  // ©, 😀
        {"'\xCC\x81", false},  // an apostrophe carrying a mark is another character
        {"-", false}, {" ", false},           {".", false},        {"\xE2\x80\x9C", false},   // “
    };
    for (const auto& c : cases) EXPECT_EQ(isPhoneticWordCharacter(c.character), c.isWord) << c.character;
    // The apostrophe set holds exactly the six apostrophe forms accepted above.
    EXPECT_EQ(phoneticApostropheCharacters().size(), 6u);
}

TEST(PhoneticWords, CountsBeforePositions) {
    const struct {
        std::string text;
        std::vector<size_t> positions;
        std::vector<size_t> counts;
    } cases[] = {
        {"Say tomato", {0, 3, 4, 10}, {0, 0, 1, 1}},
        {"Don\xE2\x80\x99t stop", {8, 12}, {1, 1}},
        {"\xF0\x9F\x98\x80 # * 5 x", {11, 12}, {4, 4}},
        {"- ... ; x", {8}, {0}},
        // A cut inside "'" + U+0301 leaves a lone apostrophe, which keeps the word open.
        {"x'\xCC\x81 y", {2, 4, 5}, {0, 1, 1}},
        {"", {0}, {0}},
    };
    // A word counts only once a non-word character has closed it. In "Say tomato", position 3
    // right after Say gives 0 and position 4 gives 1. The word still open at the end, position 10,
    // is not counted.
    for (const auto& c : cases) EXPECT_EQ(phoneticWordCounts(c.text, c.positions), c.counts) << c.text;
}

}  // namespace
}  // namespace tessaro
