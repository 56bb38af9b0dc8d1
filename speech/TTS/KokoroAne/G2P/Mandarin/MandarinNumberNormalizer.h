#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro {

// Digits of a Mandarin text read out in hanzi: dates, times, amounts, percentages, fractions,
// decimals and whole numbers, by fourteen rules run in order over the whole text. Digits remain
// only where a whole number does not fit 64 bits or is written in non-ASCII digits. Stateless;
// safe from any thread; never fails.
struct MandarinNumberNormalizer {
    static constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    // The unit of each four-digit group, lowest first.
    static constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

    static std::string normalize(std::string_view text);
    static std::string cardinal(int64_t value);
    // Digits with at most one "."; the integer part read as a number, the fraction digit by digit.
    static std::string decimal(std::string_view text);
    // Each decimal digit of any script read alone, "-" as 负 and "." as 点; others dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace tessaro
