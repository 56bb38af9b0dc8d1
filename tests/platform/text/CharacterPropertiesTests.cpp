/*
 * Tests the Unicode property queries in platform::text: general category, membership in the
 * trimming sets and isWhiteSpace, emoji flags, numeric type and value, and uppercase and
 * alphabetic checks. It also covers trimmed and splitLines on UTF-8 strings. Each test pairs
 * scalars or strings with their expected answers in a table, and each failure prints the offending
 * scalar or string.
 */
#include "platform/text/CharacterProperties.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CharacterProperties, GeneralCategories) {
    using C = GeneralCategory;
    // One scalar per general category, including a surrogate code point and an unassigned one.
    const std::pair<char32_t, GeneralCategory> cases[] = {
        {U'A', C::uppercaseLetter},      {U'a', C::lowercaseLetter},       {0x01C5, C::titlecaseLetter},
        {0x02B0, C::modifierLetter},     {0x4E00, C::otherLetter},         {0x0301, C::nonspacingMark},
        {0x0903, C::spacingMark},        {0x20DD, C::enclosingMark},       {U'5', C::decimalNumber},
        {0x2160, C::letterNumber},       {0x00BD, C::otherNumber},         {U'_', C::connectorPunctuation},
        {U'-', C::dashPunctuation},      {U'(', C::openPunctuation},       {U')', C::closePunctuation},
        {0x00AB, C::initialPunctuation}, {0x00BB, C::finalPunctuation},    {U'!', C::otherPunctuation},
        {U'+', C::mathSymbol},           {U'$', C::currencySymbol},        {U'^', C::modifierSymbol},
        {0x00A9, C::otherSymbol},        {U' ', C::spaceSeparator},        {0x2028, C::lineSeparator},
        {0x2029, C::paragraphSeparator}, {0x0000, C::control},             {0x200B, C::format},
        {0xD800, C::surrogate},          {0xE000, C::privateUse},          {0x0378, C::unassigned},
    };
    for (const auto& [scalar, category] : cases)
        EXPECT_EQ(generalCategory(scalar), category) << std::hex << static_cast<uint32_t>(scalar);
}

TEST(CharacterProperties, WhiteSpaceAndTheTrimmingSets) {
    // whitespaces holds only horizontal spaces, newlines only line-breaking scalars, and
    // whitespacesAndNewlines their union; isWhiteSpace matches that union for each scalar listed.
    const struct {
        char32_t scalar;
        bool whitespaces, whitespacesAndNewlines, newlines, whiteSpace;
    } cases[] = {
        {0x0009, true, true, false, true},    {0x000A, false, true, true, true},
        {0x000B, false, true, true, true},    {0x000C, false, true, true, true},
        {0x000D, false, true, true, true},    {0x0020, true, true, false, true},
        {0x0085, false, true, true, true},    {0x00A0, true, true, false, true},
        {0x1680, true, true, false, true},    {0x2028, false, true, true, true},
        {0x2029, false, true, true, true},    {0x3000, true, true, false, true},
        {0x200B, false, false, false, false}, {0xFEFF, false, false, false, false},
        {0x001C, false, false, false, false}, {U'a', false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c.scalar));
        EXPECT_EQ(contains(ScalarSet::whitespaces, c.scalar), c.whitespaces);
        EXPECT_EQ(contains(ScalarSet::whitespacesAndNewlines, c.scalar), c.whitespacesAndNewlines);
        EXPECT_EQ(contains(ScalarSet::newlines, c.scalar), c.newlines);
        EXPECT_EQ(isWhiteSpace(c.scalar), c.whiteSpace);
    }
}

TEST(CharacterProperties, EmojiProperties) {
    const struct {
        char32_t scalar;
        bool emoji, emojiPresentation;
    } cases[] = {
        {U'#', true, false},     {U'*', true, false},    {U'0', true, false},  {U'9', true, false},
        {0x00A9, true, false},   {0x00AE, true, false},  {0x2764, true, false},  // ©, ®, heavy black heart
        {0x1F600, true, true},   {0x1F44D, true, true},  {U'a', false, false}, {U'-', false, false},
        {0x2019, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isEmoji(c.scalar), c.emoji) << std::hex << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(isEmojiPresentation(c.scalar), c.emojiPresentation) << std::hex << static_cast<uint32_t>(c.scalar);
    }
}

TEST(CharacterProperties, TrimmingRemovesOnlyTheSetAtBothEnds) {
    const std::string nbsp = "\xC2\xA0";
    const std::string lineSeparator = "\xE2\x80\xA8";
    const std::string paragraphSeparator = "\xE2\x80\xA9";
    const std::string zeroWidthSpace = "\xE2\x80\x8B";
    const struct {
        std::string text;
        ScalarSet set;
        std::string expected;
    } cases[] = {
        {"", ScalarSet::whitespacesAndNewlines, ""},
        {" \t\n ", ScalarSet::whitespacesAndNewlines, ""},
        {"  a  b \t", ScalarSet::whitespaces, "a  b"},
        {"\n a \n", ScalarSet::whitespaces, "\n a \n"},
        {"\n a \n", ScalarSet::whitespacesAndNewlines, "a"},
        {nbsp + "x" + paragraphSeparator, ScalarSet::whitespacesAndNewlines, "x"},
        {lineSeparator + "x", ScalarSet::whitespaces, lineSeparator + "x"},
        {" " + zeroWidthSpace + "x ", ScalarSet::whitespacesAndNewlines, zeroWidthSpace + "x"},
        {"\r\nx \r\n", ScalarSet::newlines, "x "},
        {" x\xFF ", ScalarSet::whitespaces, "x\xFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmed(c.text, c.set), c.expected) << testing::PrintToString(c.text);
}

TEST(CharacterProperties, LinesSplitAtEveryBreak) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {""}},
        {"one", {"one"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\xC2\x85" "b", {"a", "b"}},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", {"a", "b", "c"}},
        {"a\n", {"a", ""}},
        {"a\r", {"a", ""}},
        {"a\tb", {"a\tb"}},
    };
    for (const auto& c : cases) {
        const auto lines = splitLines(c.text);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(CharacterProperties, NumericTypeAndUppercaseInAnyScript) {
    const struct {
        char32_t scalar;
        NumericType numeric;
        bool uppercase;
    } cases[] = {
        {U'7', NumericType::decimal, false},
        {U'\u0663', NumericType::decimal, false},  // Arabic-Indic three
        {U'\u00B2', NumericType::digit, false},    // superscript two
        {U'\u00BD', NumericType::numeric, false},  // one half
        {U'\u2163', NumericType::numeric, true},   // Roman numeral four: a capital, too
        {U'\u4E94', NumericType::numeric, false},  // CJK five
        {U'A', NumericType::none, true},
        {U'\u00C9', NumericType::none, true},
        {U'\u0416', NumericType::none, true},      // Cyrillic capital zhe
        {U'a', NumericType::none, false},
        {U'.', NumericType::none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numericType(c.scalar), c.numeric) << static_cast<uint32_t>(c.scalar);
        EXPECT_EQ(isUppercase(c.scalar), c.uppercase) << static_cast<uint32_t>(c.scalar);
    }
}

TEST(CharacterProperties, NumericValueInAnyScript) {
    const struct {
        char32_t scalar;
        std::optional<double> value;
    } cases[] = {
        {U'7', 7.0},
        {U'\u0663', 3.0},   // Arabic-Indic three
        {U'\uFF10', 0.0},   // full-width zero
        {U'\u096F', 9.0},   // Devanagari nine
        {U'\u00B2', 2.0},   // superscript two
        {U'\u00BD', 0.5},   // one half
        {U'\u4E94', 5.0},   // CJK five
        {U'\u4E07', 10000.0},  // CJK ten thousand
        {U'a', std::nullopt},
        {U'.', std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(numericValue(c.scalar), c.value) << static_cast<uint32_t>(c.scalar);
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

TEST(CharacterPropertiesAlphabeticTest, LettersAndTheirMarksButNotDigitsOrPunctuation) {
    // Letters from any script count as alphabetic, as do the spacing mark U+093F and the letter
    // number U+2160.
    for (char32_t scalar : {U'a', U'Z', U'é', U'ß', U'中', U'\u0915', U'\u093F', U'\u2160'}) {
        EXPECT_TRUE(isAlphabetic(scalar)) << static_cast<uint32_t>(scalar);
    }
    // Digits, punctuation, space, the nonspacing mark U+0301 and an emoji are not alphabetic.
    for (char32_t scalar : {U'1', U'\'', U'-', U' ', U'\u0301', U'\U0001F600', U'。'}) {
        EXPECT_FALSE(isAlphabetic(scalar)) << static_cast<uint32_t>(scalar);
    }
}

}  // namespace
}  // namespace platform::text
