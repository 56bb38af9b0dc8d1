#include "platform/text/NumberParsing.h"

#include <charconv>

namespace platform::text {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars reads a "-" but no "+", and would take "inf" or "nan" as a double; a number here
// starts, after its one sign, with a digit (or a point for a double).
template <typename Number>
std::optional<Number> parseWhole(std::string_view text, bool allowLeadingPoint) {
    std::string_view number = text;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    const bool isNegative = !number.empty() && number.front() == '-';
    if (isNegative && number.size() != text.size()) return std::nullopt;  // "+-1"
    const std::string_view magnitude = isNegative ? number.substr(1) : number;
    if (magnitude.empty() || !(isAsciiDigit(magnitude.front()) || (allowLeadingPoint && magnitude.front() == '.')))
        return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> parseInteger(std::string_view text) { return parseWhole<int64_t>(text, false); }

std::optional<double> parseDouble(std::string_view text) { return parseWhole<double>(text, true); }

}  // namespace platform::text
