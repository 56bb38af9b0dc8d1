/*
 * Turns pinyin text into a Syllable in two ways: normalize swaps tone-marked letters for plain
 * ones through a lookup table, and parseDigitForm reads a trailing tone digit. Both walk the text
 * by grapheme clusters, so a letter written with a combining mark is one character and, once
 * composed, matches its table key.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include "platform/text/CaseMapping.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"

namespace tessaro {

// A function-local static, so it is built once on first call and every later call shares the same
// map.
const std::unordered_map<std::string, MandarinPinyinNormalizer::PlainLetter>& MandarinPinyinNormalizer::table() {
    static const std::unordered_map<std::string, PlainLetter> letters = {
        {"\u0101", {"a", 1}}, {"\u00E1", {"a", 2}}, {"\u01CE", {"a", 3}}, {"\u00E0", {"a", 4}},
        {"\u0113", {"e", 1}}, {"\u00E9", {"e", 2}}, {"\u011B", {"e", 3}}, {"\u00E8", {"e", 4}},
        {"\u012B", {"i", 1}}, {"\u00ED", {"i", 2}}, {"\u01D0", {"i", 3}}, {"\u00EC", {"i", 4}},
        {"\u014D", {"o", 1}}, {"\u00F3", {"o", 2}}, {"\u01D2", {"o", 3}}, {"\u00F2", {"o", 4}},
        {"\u016B", {"u", 1}}, {"\u00FA", {"u", 2}}, {"\u01D4", {"u", 3}}, {"\u00F9", {"u", 4}},
        {"\u01D6", {"v", 1}}, {"\u01D8", {"v", 2}}, {"\u01DA", {"v", 3}}, {"\u01DC", {"v", 4}},
        {"\u00FC", {"v", 0}},
        {"\u0144", {"n", 2}}, {"\u0148", {"n", 3}}, {"\u01F9", {"n", 4}},
        {"\u1E3F", {"m", 2}},
    };
    return letters;
}

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view text) {
    Syllable syllable;
    // Characters not in the table are appended as written, not in composed form, so a decomposed
    // unmarked letter stays decomposed.
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        // The table holds precomposed letters; a letter written with a combining mark is the
        // same character.
        const auto found = table().find(platform::text::nfc(character));
        if (found == table().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.plain;
        // Each marked letter overwrites the tone, so the last mark wins: marks of tone 3 then 4
        // give 4. Tone 0 is skipped, so a plain ü never clears a tone, and with no mark the
        // default 5 stays.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view text) {
    const auto characters = platform::text::graphemeClusters(text);
    if (characters.empty()) return std::nullopt;
    const std::string_view last = characters.back();
    // The last cluster must be one byte from '1' to '5': "zi4" gives tone 4, while "zi6", "zi" or
    // a digit carrying a combining mark give nothing.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const int64_t tone = last[0] - '0';

    // Only the part before the digit is lowered, so "Zi4" gives base "zi". A lone digit such as
    // "4" leaves nothing and is rejected.
    const std::string rest = platform::text::lowercased(text.substr(0, text.size() - last.size()));
    if (rest.empty()) return std::nullopt;
    std::string base;
    for (const std::string_view character : platform::text::graphemeClusters(rest)) {
        // A tone-marked letter or any other character rejects the whole text. A ü, composed or
        // not, becomes v.
        if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            base += character;
        } else if (platform::text::nfc(character) == "\u00FC") {
            base += 'v';
        } else {
            return std::nullopt;
        }
    }
    return Syllable{std::move(base), tone, false};
}

}  // namespace tessaro
