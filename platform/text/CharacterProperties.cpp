/*
 * Answers Unicode property questions for single scalars by mapping ICU's property queries onto
 * this layer's enums and booleans. Trimming and line splitting build on contains, decoding the
 * UTF-8 forward with nextScalar. trimmed and splitLines return views into the input text rather
 * than copies.
 */
#include "platform/text/CharacterProperties.h"

#include <unicode/uchar.h>

#include "platform/text/Utf8.h"

namespace platform::text {

// Each ICU category maps to one enumerator; any other value ICU returns, such as the one for
// unassigned code points, becomes unassigned. The scalar is cast to UChar32 without a range check.
GeneralCategory generalCategory(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
        case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
        case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
        case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
        case U_OTHER_LETTER: return GeneralCategory::otherLetter;
        case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
        case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
        case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
        case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
        case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
        case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
        case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
        case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
        case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
        case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
        case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
        case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
        case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
        case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
        case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
        case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
        case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
        case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
        case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
        case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
        case U_CONTROL_CHAR: return GeneralCategory::control;
        case U_FORMAT_CHAR: return GeneralCategory::format;
        case U_SURROGATE: return GeneralCategory::surrogate;
        case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
        default: return GeneralCategory::unassigned;
    }
}

NumericType numericType(char32_t scalar) {
    // ICU's U_NT_NONE, and any type not listed, give none.
    switch (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL: return NumericType::decimal;
        case U_NT_DIGIT: return NumericType::digit;
        case U_NT_NUMERIC: return NumericType::numeric;
        default: return NumericType::none;
    }
}

std::optional<double> numericValue(char32_t scalar) {
    const double value = u_getNumericValue(static_cast<UChar32>(scalar));
    // ICU signals "no value" with the U_NO_NUMERIC_VALUE sentinel, compared exactly.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}

bool isUppercase(char32_t scalar) { return u_isUUppercase(static_cast<UChar32>(scalar)); }

bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

bool isEmoji(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI); }

bool isEmojiPresentation(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI_PRESENTATION);
}

bool contains(ScalarSet set, char32_t scalar) {
    // The category is looked up once, before the switch, even for newlines, which does not use it.
    const auto category = generalCategory(scalar);
    switch (set) {
        case ScalarSet::whitespaces:
            // Tab plus Zs: U+00A0, a Zs space, counts, but LF does not.
            return scalar == 0x09 || category == GeneralCategory::spaceSeparator;
        case ScalarSet::whitespacesAndNewlines:
            // Tab to CR, NEL and every Z category, so U+2028 and U+2029 count as well.
            return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85 ||
                   category == GeneralCategory::spaceSeparator || category == GeneralCategory::lineSeparator ||
                   category == GeneralCategory::paragraphSeparator;
        case ScalarSet::newlines:
            // Decided by value alone: LF, VT, FF, CR, NEL, LS and PS.
            return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

std::string_view trimmed(std::string_view text, ScalarSet set) {
    // Forward only: malformed bytes decode one at a time, which a backward scan cannot mirror.
    size_t first = text.size();
    // first stays at text.size() until a scalar outside the set is found; last is the end offset
    // of the latest such scalar. With whitespaces, "  ab " gives first 2 and last 4, so "ab".
    size_t last = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        if (!contains(set, nextScalar(text, i))) {
            if (first == text.size()) first = start;
            last = i;
        }
    }
    // An empty text, or one made only of set members, gives an empty view at the text's start.
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t scalar = nextScalar(text, i);
        if (!contains(ScalarSet::newlines, scalar)) continue;
        lines.push_back(text.substr(lineStart, start - lineStart));
        // CR followed by LF is consumed as one break: "a\r\nb" gives "a" and "b", while "a\n\rb"
        // gives "a", "" and "b".
        if (scalar == U'\r' && i < text.size() && text[i] == '\n') ++i;
        lineStart = i;
    }
    // The text after the last break is always added: "a\n" gives "a" and "", and "" gives one
    // empty line.
    lines.push_back(text.substr(lineStart));
    return lines;
}

}  // namespace platform::text
