#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaro {

// Pinyin text made into syllables, from tone marks or from a trailing tone digit. Stateless; safe
// from any thread.
struct MandarinPinyinNormalizer {
    // One Mandarin syllable: pinyin letters without tone marks (v for ü, case as written), tone 1
    // to 4 or 5 for the neutral tone (other values are carried but spell no tone digit), and the
    // r-colouring of a merged "er".
    struct Syllable {
        std::string base;
        int64_t tone = 5;
        bool erhua = false;

        bool operator==(const Syllable&) const = default;
    };

    // Where a syllable of the pipeline came from, which its pinyin does not tell.
    struct SyllableOrigin {
        bool isErhuaSuffix = false;  // an "er" read from 儿, which erhua may merge
        bool keepsTone = false;      // a 一 read from digits, which keeps tone 1 whatever follows

        bool operator==(const SyllableOrigin&) const = default;
    };

    // A tone-marked letter's plain letter and tone; tone 0 for ü, which marks no tone.
    struct PlainLetter {
        std::string plain;
        int64_t tone = 0;
    };

    // The 29 tone-marked letters (precomposed) and what they stand for. Built once; read-only.
    static const std::unordered_map<std::string, PlainLetter>& table();

    // The syllable of a tone-marked text: marks become plain letters (the last mark gives the
    // tone, 5 without one), every other character is kept as written.
    static Syllable normalize(std::string_view text);
    // "zi4" → (zi, 4): letters a to z or ü (as v), upper case lowered, then one digit 1 to 5;
    // nothing for anything else.
    static std::optional<Syllable> parseDigitForm(std::string_view text);
};

}  // namespace tessaro
