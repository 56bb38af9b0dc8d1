/*
 * Checks TtsConstants' fixed voice list, its set of bracket delimiters and its whitespace pattern.
 */
#include "speech/TTS/Kokoro/TtsConstants.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/RegularExpression.h"

namespace tessaro {
namespace {

TEST(TtsConstants, VoicesAndDelimiters) {
    const auto& voices = TtsConstants::availableVoices();
    // The list has 54 unique names in a fixed order, and the recommended voice must be one of
    // them.
    ASSERT_EQ(voices.size(), 54u);
    EXPECT_EQ(voices.front(), "af_alloy");
    EXPECT_EQ(voices[3], "af_heart");
    EXPECT_EQ(voices.back(), "zm_yunyang");
    EXPECT_NE(std::find(voices.begin(), voices.end(), TtsConstants::recommendedVoice), voices.end());
    EXPECT_EQ(std::set<std::string>(voices.begin(), voices.end()).size(), 54u);
    // Each name begins with one letter from abefhijpz, then f or m, then an underscore.
    for (const auto& voice : voices) {
        ASSERT_GE(voice.size(), 4u) << voice;
        EXPECT_TRUE(std::string_view("abefhijpz").find(voice[0]) != std::string_view::npos) << voice;
        EXPECT_TRUE(voice[1] == 'f' || voice[1] == 'm') << voice;
        EXPECT_EQ(voice[2], '_') << voice;
    }

    const auto& delimiters = TtsConstants::delimiterCharacters();
    EXPECT_EQ(delimiters, (std::set<char32_t>{U'(', U')', U'[', U']', U'{', U'}'}));
    // Only the three bracket pairs count as delimiters; quotes and angle brackets do not.
    for (const char32_t outside : {U'<', U'>', U'"', U'\'', U'\u201C', U'\u201D'}) EXPECT_FALSE(delimiters.contains(outside));
}

TEST(TtsConstants, WhitespaceRunsBecomeOneBlank) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"two \t\n words", "two words"},
        {"  lead and trail  ", " lead and trail "},
        {"no-runs", "no-runs"},
        {"a\xC2\xA0\xE2\x80\xA8" "b", "a b"},  // no-break space and line separator
    };
    // Each whitespace run, including Unicode spaces such as no-break space and line separator,
    // becomes one blank; leading and trailing runs become a blank and are not trimmed.
    for (const auto& c : cases) EXPECT_EQ(TtsConstants::whitespacePattern().replacingMatches(c.text, " "), c.expected);
}

}  // namespace
}  // namespace tessaro
