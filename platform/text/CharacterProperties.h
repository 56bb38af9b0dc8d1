#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace platform::text {

// The Unicode general categories.
enum class GeneralCategory {
    uppercaseLetter, lowercaseLetter, titlecaseLetter, modifierLetter, otherLetter,  // L
    nonspacingMark, spacingMark, enclosingMark,                                       // M
    decimalNumber, letterNumber, otherNumber,                                         // N
    connectorPunctuation, dashPunctuation, openPunctuation, closePunctuation,
    initialPunctuation, finalPunctuation, otherPunctuation,                           // P
    mathSymbol, currencySymbol, modifierSymbol, otherSymbol,                          // S
    spaceSeparator, lineSeparator, paragraphSeparator,                                // Z
    control, format, surrogate, privateUse, unassigned,                               // C
};

GeneralCategory generalCategory(char32_t scalar);

// The major classes L, M and N of the categories above.
constexpr bool isLetter(GeneralCategory category) {
    return category >= GeneralCategory::uppercaseLetter && category <= GeneralCategory::otherLetter;
}
constexpr bool isMark(GeneralCategory category) {
    return category >= GeneralCategory::nonspacingMark && category <= GeneralCategory::enclosingMark;
}
constexpr bool isNumber(GeneralCategory category) {
    return category >= GeneralCategory::decimalNumber && category <= GeneralCategory::otherNumber;
}

// The Numeric_Type property: decimal digits, other digits (superscripts, circled), other numerals
// (fractions, Roman numerals, CJK numerals) in any script, or none.
enum class NumericType { none, decimal, digit, numeric };
NumericType numericType(char32_t scalar);
// The Numeric_Value property in any script ("7", "٧" and "七" are 7, "½" is 0.5); nothing for a
// scalar without one.
std::optional<double> numericValue(char32_t scalar);

// The Uppercase property (upper-case letters and a few symbols such as circled capitals).
bool isUppercase(char32_t scalar);

// The Alphabetic property (letters, letter numbers and the marks that belong to letters).
bool isAlphabetic(char32_t scalar);

// The White_Space property (spaces, tabs, line breaks, NEL, no-break spaces, LS, PS, ...).
bool isWhiteSpace(char32_t scalar);

// The Emoji property of the Unicode emoji data: pictographs, and also "#", "*", the digits, "©"
// and "®", which are emoji in keycap or presentation sequences.
bool isEmoji(char32_t scalar);
// The Emoji_Presentation property: shown as an emoji by default.
bool isEmojiPresentation(char32_t scalar);

// The scalar sets texts are trimmed and split with.
enum class ScalarSet {
    whitespaces,              // category Zs and U+0009
    whitespacesAndNewlines,   // category Z, U+0009 to U+000D and U+0085
    newlines,                 // U+000A to U+000D, U+0085, U+2028 and U+2029
};

bool contains(ScalarSet set, char32_t scalar);

// The text without the leading and trailing scalars of the set. Malformed bytes count as U+FFFD,
// which no set holds.
std::string_view trimmed(std::string_view text, ScalarSet set);

// The lines of a text, split at LF, VT, FF, CR, NEL, LS and PS, a CR followed by LF being one
// break. N breaks give N + 1 lines, empty ones included; the lines are views into the text.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace platform::text
