#pragma once

#include <string>
#include <string_view>

namespace tessaro {

// Rewrites Mandarin text before synthesis: digits spelled out one by one, full stops and trailing
// commas in their ideographic forms, brackets removed, spaces next to non-ASCII characters dropped.
struct CosyVoice3ChineseNormalizer {
    CosyVoice3ChineseNormalizer() = delete;

    static std::string normalize(std::string_view text);
    // True when a scalar lies in U+4E00...U+9FFF (kana, Hangul and extension A do not count).
    static bool containsChinese(std::string_view text);
    // True for the empty text, else when every scalar is punctuation (P*), a symbol (S*), a tab or
    // a space separator (Zs).
    static bool isOnlyPunctuation(std::string_view text);
};

}  // namespace tessaro
