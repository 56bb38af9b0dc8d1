#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The apostrophe-like characters that keep a word together ("Don’t"): U+0027, U+2019, U+02BC,
// U+201B, U+2035 and U+2032.
const std::set<char32_t>& phoneticApostropheCharacters();

// True when any scalar of the character (one grapheme cluster, UTF-8) has the Emoji or the
// Emoji_Presentation property; "#", "*" and the digits have the first.
bool isEmoji(std::string_view character);

// A character that belongs to a word when phoneme overrides count words: a letter or a number
// (by its first scalar's category), one of the apostrophes above, or an emoji.
bool isPhoneticWordCharacter(std::string_view character);

// Each Unicode scalar of a phoneme string as its own string, blanks included.
std::vector<std::string> phonemeScalarTokens(std::string_view phonemes);

// Words of the text that end before each of the positions (ascending byte offsets at most the
// text's size): a word is a run of word characters, ended by any other character; a word still
// open at the position is not counted. Each count is what counting the text cut at its position
// would give.
std::vector<size_t> phoneticWordCounts(std::string_view text, const std::vector<size_t>& positions);

}  // namespace tessaro
