/*
 * Tests the text formatting helpers: describe for double and float, formatC while another numeric
 * locale may be set, describeList, and formatByteCount.
 */
#include "platform/foundation/TextFormat.h"

#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(TextFormat, DescribeDoubleMatchesShortestRoundTripWithOneDecimal) {
    // Whole numbers keep a ".0" up to 1e15; from 1e16 up, and below 0.0001, the output switches to
    // exponent form with at least two exponent digits.
    const std::pair<double, const char*> cases[] = {
        {16000.0, "16000.0"}, {1.0000625, "1.0000625"}, {0.1, "0.1"}, {-2.5, "-2.5"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"}, {1.25e-7, "1.25e-07"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"}, {1e300, "1e+300"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << text;
}

TEST(TextFormat, DescribeFloatUsesFloatDigits) {
    EXPECT_EQ(describe(0.1f), "0.1");
    EXPECT_EQ(describe(16000.0f), "16000.0");
    // 16777216 is 2^24 and already prints in exponent form for a float, while 16000 does not.
    EXPECT_EQ(describe(16777216.0f), "1.6777216e+07");
    EXPECT_EQ(describe(3.4028235e38f), "3.4028235e+38");
}

TEST(TextFormat, FormatCIgnoresProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = previous ? previous : "C";
    // If this locale is not installed, setlocale returns null and the checks run in the current
    // locale, so the result is deliberately ignored.
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(formatC("%.3f", 0.0123), "0.012");
    EXPECT_EQ(formatC("%.1f%%", 37.5), "37.5%");
    // The name was copied into a string because the pointer setlocale returns can be overwritten
    // by the next setlocale call.
    std::setlocale(LC_NUMERIC, saved.c_str());
    (void)german;
}

TEST(TextFormat, ListsAndByteCounts) {
    EXPECT_EQ(describeList(std::vector<int>{1, 640}), "[1, 640]");
    EXPECT_EQ(describeList(std::vector<int>{}), "[]");
    EXPECT_EQ(describeList(std::vector<std::string>{"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
    // Zero is written as "Zero KB", and 1572864 is 1.5 × 2^20, giving "1.5 MB", so the units step
    // by 1024.
    const std::pair<uint64_t, const char*> bytes[] = {
        {0, "Zero KB"}, {1, "1 byte"}, {512, "512 bytes"}, {16384, "16 KB"},
        {1572864, "1.5 MB"}, {16ULL << 30, "16 GB"}, {(32ULL << 30) + (1ULL << 29), "32.5 GB"},
    };
    for (const auto& [count, text] : bytes) EXPECT_EQ(formatByteCount(count), text);
}

}  // namespace
}  // namespace platform::foundation
