/*
 * Checks that parseInteger accepts only an optional sign followed by ASCII digits within int64_t
 * range, and that parseDouble reads dot decimals regardless of locale. Anything else yields
 * nullopt instead of a partial value.
 */
#include "platform/text/NumberParsing.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(NumberParsing, IntegersAreASignAndAsciiDigitsOnly) {
    const struct {
        std::string text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"4-2", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1,234", std::nullopt},
        {"\xD9\xA5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE
    };
    // INT64_MIN parses although its magnitude is one past INT64_MAX, while that magnitude without
    // the minus sign overflows; spaces, grouping commas, a second sign and non-ASCII digits also
    // give nullopt.
    for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << testing::PrintToString(c.text);
}

TEST(NumberParsing, DoublesAreLocaleFreeDecimals) {
    const struct {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"1", 1.0},     {"1.5", 1.5},          {".5", 0.5},          {"-2.25", -2.25},
        {"1e3", 1000},  {"", std::nullopt},    {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1,5", std::nullopt}, {"1.5.2", std::nullopt}, {"+-1", std::nullopt},
    };
    // Exponents are accepted, but the words inf and nan are not, and a comma never stands for the
    // decimal point.
    for (const auto& c : cases) EXPECT_EQ(parseDouble(c.text), c.value) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace platform::text
