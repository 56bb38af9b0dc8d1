/*
 * Cleans Mandarin text through a fixed chain of rewrites in normalize, each step taking the
 * previous step's output. Their order matters: for example, " - " becomes "，" before replaceBlank
 * drops the remaining spaces. Most helpers walk the text by grapheme cluster, so a multi-scalar
 * character is matched or kept as one unit. containsChinese and isOnlyPunctuation instead test
 * each Unicode scalar.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3ChineseNormalizer.h"

#include <array>
#include <vector>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

using platform::text::GeneralCategory;

// Replaces non-overlapping matches from left to right. The target must be non-empty, because an
// empty one is found at start every time and the search never advances.
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (size_t found = text.find(target); found != std::string_view::npos; found = text.find(target, start)) {
        result.append(text.substr(start, found - start)).append(replacement);
        start = found + target.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string spellOutDigitsZh(std::string_view text) {
    static constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四",
                                                                "五", "六", "七", "八", "九"};
    std::string result;
    result.reserve(text.size() * 3);
    // Per character: a digit that begins a larger one ("1\u20E3", a digit with an accent) is no digit.
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        // Only a lone ASCII digit byte matches. Each digit becomes its own character, so "2024"
        // reads as four single digits rather than as one number.
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            result.append(digits[static_cast<size_t>(character[0] - '0')]);
        } else {
            result.append(character);
        }
    }
    return result;
}

bool isAsciiCharacter(std::string_view character) {
    // A CRLF pair is a single grapheme cluster, so it is matched whole and counts as ASCII.
    return (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) || character == "\r\n";
}

// A space stays only between two ASCII characters that are not spaces; the text's ends count as
// spaces, so leading, trailing and repeated spaces go.
std::string replaceBlank(std::string_view text) {
    const auto characters = platform::text::graphemeClusters(text);
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != " ") {
            result.append(characters[i]);
            continue;
        }
        const std::string_view before = i == 0 ? " " : characters[i - 1];
        const std::string_view after = i + 1 == characters.size() ? " " : characters[i + 1];
        // Example: "hi there" keeps its space and "hi 你好" loses it. In "a  b" each space has
        // another space beside it, so both go and the result is "ab".
        if (before != " " && after != " " && isAsciiCharacter(before) && isAsciiCharacter(after)) result += ' ';
    }
    return result;
}

std::string removeBracket(std::string_view text) {
    std::string result(text);
    // Full-width parentheses, lenticular brackets and backticks are deleted, and a doubled em dash
    // becomes a single space.
    for (const std::string_view bracket : {"（", "）", "【", "】", "`"}) result = replacingAll(result, bracket, "");
    return replacingAll(result, "——", " ");
}

std::string stripTrailingCommaLikes(std::string_view text) {
    const auto characters = platform::text::graphemeClusters(text);
    size_t kept = characters.size();
    // Strips full-width, ASCII and ideographic enumeration commas from the end; text without them
    // is returned as it was.
    while (kept > 0 && (characters[kept - 1] == "，" || characters[kept - 1] == "," || characters[kept - 1] == "、")) {
        --kept;
    }
    if (kept == characters.size()) return std::string(text);
    // Relies on the clusters being views into text, so the pointer difference is the number of
    // bytes kept. When every character is a comma, kept is 0 and the result is just "。".
    const auto keptBytes = static_cast<size_t>(characters[kept].data() - text.data());
    return std::string(text.substr(0, keptBytes)) + "。";
}

template <typename Predicate>
bool anyScalar(std::string_view text, Predicate predicate) {
    for (size_t i = 0; i < text.size();) {
        // nextScalar advances i past the scalar it decodes, which is what ends the loop.
        if (predicate(platform::text::nextScalar(text, i))) return true;
    }
    return false;
}

bool isPunctuationSymbolOrSpace(char32_t scalar) {
    if (platform::text::contains(platform::text::ScalarSet::whitespaces, scalar)) return true;
    const auto category = platform::text::generalCategory(scalar);
    // Relies on the category enumeration listing the punctuation classes and then the symbol
    // classes in one contiguous run, from connector punctuation to other symbol.
    return category >= GeneralCategory::connectorPunctuation && category <= GeneralCategory::otherSymbol;
}

}  // namespace

std::string CosyVoice3ChineseNormalizer::normalize(std::string_view text) {
    // Newlines are removed rather than turned into spaces, so lines are joined directly before the
    // trim.
    std::string result = replacingAll(text, "\n", "");
    result = std::string(platform::text::trimmed(result, platform::text::ScalarSet::whitespaces));
    // Superscripts are replaced before digits are spelled out, so "m²" becomes "m平方".
    result = replacingAll(result, "²", "平方");
    result = replacingAll(result, "³", "立方");
    result = spellOutDigitsZh(result);
    result = replacingAll(result, ".", "。");
    result = replacingAll(result, " - ", "，");
    result = replaceBlank(result);
    result = removeBracket(result);
    return stripTrailingCommaLikes(result);
}

bool CosyVoice3ChineseNormalizer::containsChinese(std::string_view text) {
    // Tests code points in the CJK Unified Ideographs block only; one such scalar anywhere is
    // enough.
    return anyScalar(text, [](char32_t scalar) { return scalar >= 0x4E00 && scalar <= 0x9FFF; });
}

bool CosyVoice3ChineseNormalizer::isOnlyPunctuation(std::string_view text) {
    // True when no scalar fails the test, which also makes the empty text true.
    return !anyScalar(text, [](char32_t scalar) { return !isPunctuationSymbolOrSpace(scalar); });
}

}  // namespace tessaro
