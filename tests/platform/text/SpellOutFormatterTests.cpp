/*
 * Checks that SpellOutFormatter, built for the en_US_POSIX locale, spells int64_t values as
 * English words.
 */
#include "platform/text/SpellOutFormatter.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(SpellOutFormatter, EnglishWordsOfTheUsRules) {
    const SpellOutFormatter formatter("en_US_POSIX");
    const struct {
        int64_t value;
        std::string words;
    } cases[] = {
        {0, "zero"},
        {21, "twenty-one"},
        {112, "one hundred twelve"},
        {-42, "minus forty-two"},
        {1000000, "one million"},
        {1990, "one thousand nine hundred ninety"},
    };
    // The rows fix the style: hyphenated tens, no "and" after hundred, "minus" for negatives, and
    // 1990 read in thousands rather than as a year.
    for (const auto& c : cases) EXPECT_EQ(formatter.string(c.value), c.words) << c.value;
}

}  // namespace
}  // namespace platform::text
