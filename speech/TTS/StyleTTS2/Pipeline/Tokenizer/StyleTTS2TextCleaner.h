#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaro {

// The fixed symbol table of the StyleTTS2 text encoder: the pad, 16 punctuation marks, the Latin
// letters and the IPA letters, each a user-perceived character (so the apostrophe with U+0329 is
// one symbol) mapped to its position. Built once per process; any thread.
class StyleTTS2TextCleaner {
public:
    StyleTTS2TextCleaner() = delete;

    static constexpr std::string_view padSymbol = "$";
    static constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static const std::string_view ipaLetters;

    // The symbols in id order; valid for the life of the process.
    static const std::vector<std::string>& symbols();
    static const std::unordered_map<std::string, int32_t>& dictionary();
    static int vocabularySize();  // 177

    // One id per character of the phoneme text, the pad id 0 first when asked; characters outside
    // the table are dropped. A character matches its symbol in any canonically equivalent
    // spelling ("c" with U+0327 is "ç").
    static std::vector<int32_t> encode(std::string_view phonemes, bool prependPad);

    // The text's composed form (NFC), in which symbols and lexicon words are compared.
    static std::string composed(std::string_view text);
};

}  // namespace tessaro
