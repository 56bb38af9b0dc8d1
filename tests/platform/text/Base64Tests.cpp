/*
 * Table-driven check of decodeBase64: padded and unpadded input decode, whitespace and line breaks
 * are skipped, and the '+' and '/' digits are accepted. A lone trailing digit, data after padding,
 * or too much padding gives nullopt.
 */
#include "platform/text/Base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Base64Test, DecodesPaddedTextAndSkipsForeignCharacters) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"TQ", std::string("M")},  // padding may be left out
        {"T W\r\nF u\n", std::string("Man")},
        {"+/+/", std::string("\xFB\xFF\xBF")},
        {"T", std::nullopt},          // a lone final digit holds no whole byte
        {"TQ==TWFu", std::nullopt},   // data after the padding
        {"TQ===", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeBase64(c.text);
        // ASSERT stops at the first case whose success differs, before *c.bytes or *decoded could
        // be read while empty.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace platform::text
