#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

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

}  // namespace
}  // namespace platform::text
