#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// A piece of a UTF-8 text by byte offsets, end exclusive.
struct TextRange {
    size_t begin = 0;
    size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// The language a text is most likely written in, guessed from the scripts of its letters: the
// script with the most letters names it ("ja" for Han with kana, "zh" for Han alone, "ko", "ru",
// "el", "ar", "he", "hi", "th", ...). Nothing when no letter's script decides, Latin included.
std::optional<std::string> dominantLanguage(std::string_view text);

// The sentences of a text by ICU's sentence rules for the language (a language tag such as "en"
// or "zh-Hans"; an unknown one gets the root rules), in order; they cover the text, white space
// included. The language's abbreviations ("Mr.") do not end a sentence. Any thread.
std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language);

// One token of ICU's word rules: a word, a number, a run of white space or a single symbol.
struct WordToken {
    TextRange range;
    // Every scalar of the token is punctuation (general category P).
    bool isPunctuation = false;
    bool operator==(const WordToken&) const = default;
};

// The tokens of a text in order; they cover the text. Any thread.
std::vector<WordToken> wordTokens(std::string_view text);

}  // namespace platform::text
