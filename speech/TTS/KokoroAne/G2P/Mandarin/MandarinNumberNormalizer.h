#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// Digits of a Mandarin text read out in hanzi: dates, times, amounts, percentages, fractions,
// decimals and whole numbers, by fourteen rules run in order over the whole text. Digits remain
// only where a whole number does not fit 64 bits or is written in non-ASCII digits. Stateless;
// safe from any thread; never fails.
struct MandarinNumberNormalizer {
    static constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    // The unit of each four-digit group, lowest first.
    static constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

    // A normalized text, with the byte offset of every 一 in it that keeps tone 1 whatever
    // follows, in ascending order. Those are the 一 read from digits that tone sandhi leaves alone:
    // digits read one by one (years, fractional parts); the 一 that ends a four-digit group of a
    // number of several syllables (十一, 二十一, 一百零一, 十一万, 十一亿); a lone 一 that is a
    // month, day or clock field, the integer part before a decimal point, ends a percentage or a
    // fraction, or comes right before 月, 日, 号 or 点 (not 日元). A lone 1 elsewhere ("1个") and
    // the 一 opening a longer number (一万, 一百) are read as the written 一 is.
    struct Reading {
        std::string text;
        std::vector<size_t> keepsToneAt;
    };

    static std::string normalize(std::string_view text);
    static Reading normalizeMarkingTones(std::string_view text);
    static std::string cardinal(int64_t value);
    // Digits with at most one "."; the integer part read as a number, the fraction digit by digit.
    static std::string decimal(std::string_view text);
    // Each decimal digit of any script read alone, "-" as 负 and "." as 点; others dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace tessaro
