#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"

namespace tessaro {
namespace {

TEST(MandarinNumberNormalizerTest, ReadsDigitsInText) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        // Dates: the year digit by digit, month and day as numbers.
        {"2024年1月5日", "二零二四年一月五日"},
        {"2024年1月5号", "二零二四年一月五日"},
        {"2024-01-05", "二零二四年一月五日"},
        {"2024/1/5", "二零二四年一月五日"},
        {"2024年", "二零二四年"},
        {"2024年3月", "二零二四年三月"},
        // Rule 3 wants a word boundary after the day, and a hanzi is a word character: the digits
        // fall to the later rules (1/5 as a fraction).
        {"2024/1/5日", "一分之二千零二十四/五日"},
        {"2024-01-05 ok", "二零二四年一月五日 ok"},
        // Times.
        {"12:30:05", "十二点三十分五秒"},
        {"12:00", "十二点零分"},
        {"8:05", "八点五分"},
        // Amounts, percentages, fractions, decimals.
        {"\u00A53.50", "三点五元"},
        {"\uFFE53.50", "三点五元"},
        {"$5", "五美元"},
        {"\u20AC2", "二欧元"},
        {"\u00A310", "十英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"12/25", "二十五分之十二"},
        {"3.14", "三点一四"},
        {"3.0", "三"},
        {"3.00", "三"},
        {"0.5", "零点五"},
        {"3.05", "三点零五"},
        {"1,000", "一,零"},
        // Large values: five groups and more are read digit by digit; too long for 64 bits stays
        // as digits as a whole number, but not as the integer part of a decimal or an amount.
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        {"00010000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"9223372036854775808", "9223372036854775808"},
        {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
        {"$99999999999999999999", "九九九九九九九九九九九九九九九九九九九九美元"},
        // Full-width digits: matched, but only digitString reads them.
        {"\uFF11\uFF12\uFF13", "\uFF11\uFF12\uFF13"},
        {"\uFF12\uFF10\uFF12\uFF14年\uFF11月\uFF15日", "二零二四年\uFF11月\uFF15日"},
        {"COVID19", "COVID十九"},
        {"我有3个苹果", "我有三个苹果"},
        {"", ""},
        {"没有数字", "没有数字"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text;
}

TEST(MandarinNumberNormalizerTest, CardinalReadings) {
    const struct {
        int64_t value;
        std::string expected;
    } cases[] = {
        {0, "零"},
        {10, "十"},
        {15, "十五"},
        {100, "一百"},
        {101, "一百零一"},
        {110, "一百一十"},
        {1001, "一千零一"},
        {1010, "一千零一十"},
        {1100, "一千一百"},
        {2024, "二千零二十四"},
        {10000, "一万"},
        {10001, "一万零一"},
        {10010, "一万零一十"},  // 10 outside the highest group is 一十
        {10100, "一万零一百"},  // 零 before a group below 1000
        {100015, "十万零一十五"},
        {11000, "一万一千"},
        {100000, "十万"},
        {100000001, "一亿零一"},
        {1000000000000, "一兆"},
        {123456789, "一亿二千三百四十五万六千七百八十九"},
        {100010000, "一亿零一万"},
        {-42, "负四十二"},
        {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {10000000000000000, "一零零零零零零零零零零零零零零零零"},
        // No positive counterpart: the sign, then the magnitude digit by digit.
        {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::cardinal(c.value), c.expected) << c.value;
}

// The reading with a "*" after every 一 that keeps tone 1.
std::string withKeptTones(const MandarinNumberNormalizer::Reading& reading) {
    std::string shown;
    size_t copied = 0;
    for (const size_t at : reading.keepsToneAt) {
        EXPECT_EQ(reading.text.substr(at, 3), "一");
        shown += reading.text.substr(copied, at + 3 - copied) + "*";
        copied = at + 3;
    }
    return shown + reading.text.substr(copied);
}

TEST(MandarinNumberNormalizerTest, MarksEveryYiReadFromDigitsThatKeepsItsTone) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        // Digit by digit: years and fractional parts.
        {"2001年", "二零零一*年"},
        {"1.15", "一*点一*五"},
        // The 一 that ends a number of several syllables.
        {"11点", "十一*点"},
        {"21个", "二十一*个"},
        {"101", "一百零一*"},
        {"10100", "一万零一百"},
        {"100", "一百"},
        // The 一 that ends a four-digit group before its unit; the 一 opening a number is read
        // as the written 一.
        {"110000", "十一*万"},
        {"210000", "二十一*万"},
        {"1100000000", "十一*亿"},
        {"1100010001", "十一*亿零一*万零一*"},
        {"10000", "一万"},
        {"10000月", "一万月"},
        {"1010000", "一百零一*万"},
        {"11000", "一万一千"},
        {"$110000", "十一*万美元"},
        // A lone 一: a month, day or clock field, before a decimal point, ending a percentage or
        // a fraction, or right before 月, 日, 号 or 点; elsewhere it is read as the written 一.
        {"1月", "一*月"},
        {"1点", "一*点"},
        {"1号", "一*号"},
        {"12月1日", "十二月一*日"},
        {"1日元", "一日元"},
        {"1 月", "一 月"},
        {"2024年1月1日", "二零二四年一*月一*日"},
        {"1:01", "一*点一*分"},
        {"1.5", "一*点五"},
        {"1%", "百分之一*"},
        {"1/21", "二十一*分之一*"},
        {"\u00A51", "一元"},
        {"1个", "一个"},
        {"一个", "一个"},
        // Marks move with the text around later rules' replacements.
        {"3个2001年, 1月", "三个二零零一*年, 一*月"},
    };
    for (const auto& c : cases) {
        const auto reading = MandarinNumberNormalizer::normalizeMarkingTones(c.text);
        EXPECT_EQ(reading.text, MandarinNumberNormalizer::normalize(c.text)) << c.text;
        EXPECT_EQ(withKeptTones(reading), c.expected) << c.text;
    }
}

// Runs of digits of any length are read in one pass over them, never throw, and read as the
// same rules say: a run that no unit, point or slash follows stays digits, a percentage is read
// digit by digit when it does not fit 64 bits.
TEST(MandarinNumberNormalizerTest, LongDigitRunsReadInOnePass) {
    const std::string run(300000, '7');
    const std::string spoken = MandarinNumberNormalizer::digitString(run);
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {run, run},
        {run + "%", "百分之" + spoken},
        {run + "." + run + "%", "百分之" + spoken + "点" + spoken},
        {run + "/", run + "/"},
        {"3/" + run, run + "分之三"},
        {run + "." + run, spoken + "点" + spoken},
        {"1." + run + ".5", "一点" + spoken + ".五"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text.substr(0, 8);
    }
}

TEST(MandarinNumberNormalizerTest, DecimalAndDigitString) {
    EXPECT_EQ(MandarinNumberNormalizer::decimal("12"), "十二");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("1.500"), "一点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("1.000"), "一");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("7."), "七");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-3.\u0664\u096Fx"), "负三点四九");
    EXPECT_EQ(MandarinNumberNormalizer::digitString(""), "");
}

}  // namespace
}  // namespace tessaro
