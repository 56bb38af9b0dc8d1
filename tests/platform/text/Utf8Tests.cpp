#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Utf8, AsciiTextHasNoByteFromEighty) {
    EXPECT_TRUE(isAsciiText(""));
    EXPECT_TRUE(isAsciiText(std::string("\x01 ~\x7F", 4)));
    EXPECT_FALSE(isAsciiText("caf\xC3\xA9"));
    EXPECT_FALSE(isAsciiText("\x80"));
}

TEST(Utf8, RepairReplacesEveryMalformedSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x96\x81\xF0\x9F\x8E\xA4", "\xC3\xA9\xE2\x96\x81\xF0\x9F\x8E\xA4"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},            // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
        {"\xE2\x96", fffd + fffd},             // truncated
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(repairUtf8(input), expected);
}

TEST(Utf8, ValidationRejectsEveryMalformedForm) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xEF\xBF\xBD", true},  // a real U+FFFD
        {"\xC3\xA9\xF0\x9F\x8E\xA4\xF4\x8F\xBF\xBF", true},  // up to U+10FFFF
        {"a\xFF", false},
        {"\x80", false},                  // lone continuation byte
        {"\xC0\xAF", false},             // overlong
        {"\xE0\x80\xAF", false},        // overlong three-byte form
        {"\xED\xA0\x80", false},        // surrogate
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\xE2\x96", false},             // truncated
        {"\xC3\xA9\xC3", false},        // truncated at the end
    };
    for (const auto& [input, valid] : cases) EXPECT_EQ(isValidUtf8(input), valid) << testing::PrintToString(input);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpartOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"ok \xE4\xBD", "ok " + fffd},                   // a character cut at the end: one mark
        {"\xF0\x9F\x8E" "a", fffd + "a"},                 // three bytes of a four-byte form
        {"\xC0\xAF", fffd + fffd},                         // overlong: no lead starts it
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: second byte out of range
        {"\xE0\x80", fffd + fffd},                         // E0 needs A0..BF next
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"a\x80\x80" "b", "a" + fffd + fffd + "b"},       // stray continuation bytes
        {"\xE2\x96" "\xC3\xA9", fffd + "\xC3\xA9"},       // cut character before a whole one
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(decodeUtf8Lossy(input), expected) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace platform::text
