#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::text {

// A whole text read as a signed 64-bit integer: an optional "+" or "-", then ASCII digits only.
// Nothing for anything else (blanks, separators, other digits) or a value out of range.
std::optional<int64_t> parseInteger(std::string_view text);

// A whole text read as a decimal floating-point number, locale-free: an optional sign, ASCII
// digits with at most one ".", and an optional exponent. Nothing for anything else.
std::optional<double> parseDouble(std::string_view text);

}  // namespace platform::text
