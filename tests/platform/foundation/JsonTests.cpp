/*
 * Tests three parts of the JSON layer: its nesting limit, its member-by-member reading with a
 * per-member value bound, and its number range checks when decoding typed fields. readJson refuses
 * text that nests past maxJsonDepth, and nestsDeeperThan measures values built in code.
 * readJsonHandingOutMembers passes each complete top-level member to a callback, leaves out the
 * key it is given, and throws JsonMemberTooLarge as soon as a member passes the bound.
 * decodeRequired and decodeOptional throw a dataCorrupted DecodingError when the stored number
 * does not fit the requested type.
 */
#include "platform/foundation/Json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/Utf8.h"

namespace platform::foundation {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::Throws;

// For example, nestedArrays(3) is "[[[]]]", three array levels with an empty one innermost.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, NestingDeeperThanTheLimitIsRefusedBeforeAnythingIsBuilt) {
    const std::string tooDeep = "arrays and objects nest deeper than " + std::to_string(maxJsonDepth) + " levels";
    std::string objects;
    // The loop runs maxJsonDepth + 1 times, giving one object level past the limit, and the
    // matching braces follow the innermost value 1.
    for (size_t i = 0; i <= maxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(maxJsonDepth + 1, '}');
    struct Case {
        const char* name;
        std::string text;
        bool isRefused;
    };
    // Each kind of container is accepted exactly at the limit and refused one level deeper.
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(maxJsonDepth), false},
        {"arrays one deeper", nestedArrays(maxJsonDepth + 1), true},
        {"objects one deeper", objects, true},
        // A million levels, unclosed: refused at once, never parsed.
        {"hostile", std::string(1'000'000, '['), true},
        // Brackets in strings, also after escaped quotes, are text.
        {"brackets in strings", "[\"" + std::string(2 * maxJsonDepth, '[') + "\\\"" + std::string(2 * maxJsonDepth, '{') + "\"]",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isRefused) {
            // The refusal must be a JsonError whose message names the limit, not some other
            // failure from the parser.
            EXPECT_THAT([&] { readJson(c.text); }, Throws<JsonError>(Property(&JsonError::what, HasSubstr(tooDeep))));
        } else {
            EXPECT_TRUE(readJson(c.text).is_array());
        }
    }

    // Values built in code are measured without recursion.
    Json value = Json::array();
    // Starting from an empty array at depth 1, the loop wraps it maxJsonDepth - 1 times, ending at
    // depth maxJsonDepth, which is not past the default limit; wrapping that in an object adds the
    // one level that crosses it.
    for (size_t depth = 1; depth < maxJsonDepth; ++depth) value = Json::array({std::move(value), 1});
    EXPECT_FALSE(nestsDeeperThan(value));
    EXPECT_TRUE(nestsDeeperThan(Json::object({{"deeper", value}})));
    // With a limit of 0 a scalar is not deeper, so a scalar counts as depth 0.
    EXPECT_FALSE(nestsDeeperThan(Json(3), 0));
}

TEST(Json, MembersAreHandedOutWholeAndOneMemberPastItsBoundIsRefusedAsItIsRead) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> handedOut;  // key=value as written back
        std::string refusedKey;              // empty: nothing refused
    } cases[] = {
        // Bound 3: the member's own value counts, and so does every value inside it.
        {"at the bound", R"({"a":[1,2],"b":{"c":{}},"d":"x"})", {"a=[1,2]", "b={\"c\":{}}", "d=\"x\""}, ""},
        {"a repeated key inside a member", R"({"a":{"k":1,"k":2}})", {"a={\"k\":2}"}, ""},
        {"one over", R"({"a":[1,2],"b":[1,[2]]})", {"a=[1,2]"}, "b"},
        {"the skipped member is not counted", R"({"skip":[1,{"x":[2,3]},4,5],"a":1,"skip":7})", {"a=1"}, ""},
        // Refused where the bound is passed: the broken text after it is never reached.
        {"before a later syntax error", R"({"a":[1,2,3,4] oops)", {}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> handedOut;
        const auto read = [&] {
            // "skip" is the key to leave out and 3 is the bound on values per member; the callback
            // records each member as key=value, written back with dump.
            return readJsonHandingOutMembers(
                c.text, "skip", [&](std::string key, Json&& value) { handedOut.push_back(key + "=" + value.dump()); }, 3);
        };
        if (c.refusedKey.empty()) {
            // When nothing is refused, the result is an empty object: members that were handed out
            // or skipped are not kept in it.
            EXPECT_EQ(read(), Json::object());
        } else {
            try {
                read();
                ADD_FAILURE() << "not refused";
            } catch (const JsonMemberTooLarge& error) {
                // The error names the first member past the bound; in the "one over" row, "a" was
                // handed out before "b" was refused.
                EXPECT_EQ(error.key(), c.refusedKey);
                EXPECT_EQ(error.maxValues(), 3u);
                EXPECT_STREQ(error.what(), ("The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct "
                                            "format. (the member \"" + c.refusedKey + "\" holds more than 3 values)")
                                               .c_str());
            }
        }
        // This is checked on both paths: in the syntax-error row nothing was handed out, because
        // "a" was refused before the broken text was reached.
        EXPECT_EQ(handedOut, c.handedOut);
    }
    // Any other top level is read whole, unbounded; broken text is the parser's error.
    const auto nothing = [](std::string, Json&&) { ADD_FAILURE() << "handed out"; };
    // A top-level array is returned fully parsed and the callback is never called, even though the
    // inner array holds 4 values against a bound of 1.
    EXPECT_EQ(readJsonHandingOutMembers(R"([1,{"a":[2,3,4,5]}])", "skip", nothing, 1), Json::parse(R"([1,{"a":[2,3,4,5]}])"));
    // A bare number at the top level throws JsonError here rather than being returned.
    EXPECT_THROW(readJsonHandingOutMembers("7", "skip", nothing), JsonError);
    // Members complete before the error were handed out already.
    std::vector<std::string> keys;
    EXPECT_THROW(readJsonHandingOutMembers(R"({"a":1,)", "skip", [&](std::string key, Json&&) { keys.push_back(key); }),
                 JsonError);
    // The text ends after one complete member, so "a" reached the callback before the parse
    // failed.
    EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

TEST(Json, NumbersOutsideTheirTypeAreTheLayersErrors) {
    // 1e400 cannot be held as a double, so readJson throws a JsonError with the format message.
    EXPECT_THAT([] { readJson(R"({"a":1e400})"); },
                Throws<JsonError>(Property(&JsonError::what, HasSubstr("correct format"))));
    // The parser's message quotes the bytes it stopped at; the error text stays valid UTF-8.
    const auto isValidUtf8 = [](const char* text) { return text::repairUtf8(text) == text; };
    EXPECT_THAT([] { readJson("[\"a\"\xFF\xFE]"); },
                Throws<JsonError>(Property(&JsonError::what, ::testing::Truly(isValidUtf8))));

    const Json object = readJson(R"({"i":1e300,"u":18446744073709551615,"f":1e300,"big":5000000000,"neg":-1,
                                     "max":18446744073709551615,"min":-9223372036854775808,"minFloat":-9.223372036854775808e18,
                                     "floatMax":3.4e38,"whole":4294967295.0})");
    struct Case {
        const char* key;
        std::function<void()> decode;
    };
    // Each row asks for a type that cannot hold the value: 1e300 as int, int64 or float; 2^64 - 1
    // as int64; 5000000000 as int32; -1 as uint32, which is refused even through decodeOptional;
    // and -9.22e18 and 4294967295.0 as int32.
    const Case outOfRange[] = {
        {"i", [&] { decodeRequired<int>(object, "i"); }},
        {"i", [&] { decodeRequired<int64_t>(object, "i"); }},
        {"u", [&] { decodeRequired<int64_t>(object, "u"); }},
        {"f", [&] { decodeRequired<float>(object, "f"); }},
        {"big", [&] { decodeRequired<int32_t>(object, "big"); }},
        {"neg", [&] { decodeOptional<uint32_t>(object, "neg"); }},
        {"minFloat", [&] { decodeRequired<int32_t>(object, "minFloat"); }},
        {"whole", [&] { decodeRequired<int32_t>(object, "whole"); }},
    };
    for (const auto& c : outOfRange) {
        SCOPED_TRACE(c.key);
        // The detail starts with the key followed by ": the number ", so the message points at the
        // field that failed.
        EXPECT_THAT(c.decode, Throws<DecodingError>(AllOf(
                                  Property(&DecodingError::kind, DecodingError::Kind::dataCorrupted),
                                  Property(&DecodingError::detail, StartsWith(std::string(c.key) + ": the number ")))));
    }
    // The edges of each range still fit.
    EXPECT_EQ(decodeRequired<uint64_t>(object, "max"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(decodeRequired<int64_t>(object, "min"), std::numeric_limits<int64_t>::min());
    // -9.223372036854775808e18 is exactly -2^63, so it fits int64 even though the same value was
    // refused as int32.
    EXPECT_EQ(decodeRequired<int64_t>(object, "minFloat"), std::numeric_limits<int64_t>::min());
    // A whole number written with a fraction part is accepted, here at the uint32 maximum.
    EXPECT_EQ(decodeRequired<uint32_t>(object, "whole"), 4294967295u);
    EXPECT_EQ(decodeRequired<float>(object, "floatMax"), 3.4e38f);
}

}  // namespace
}  // namespace platform::foundation
