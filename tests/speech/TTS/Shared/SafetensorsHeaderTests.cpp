/*
 * Checks SafetensorsHeader, which reads the length-prefixed JSON header of a safetensors file
 * under Rules chosen per engine. When an entry is refused it throws SafetensorsHeader::Error,
 * which carries a Case and details of the offending tensor. Files are built with test helpers:
 * SafetensorsWriter for members and tensors, and safetensorsBytes for raw header text with a
 * stated length and payload. The tests cover which non-tensor members each rule set accepts, the
 * bound on values in one entry, and the refusals of ranges and shapes.
 */
#include "speech/TTS/Shared/SafetensorsHeader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro {
namespace {

using Rules = SafetensorsHeader::Rules;
using Refusal = SafetensorsHeader::Error::Case;

// One file, read under three rule sets, holds large metadata, a member that is a bare number, a
// tensor of an element type the default rules refuse, and a plain F32 tensor.
TEST(SafetensorsHeader, EachEngineStatesWhatItsFilesMayHoldBesideTensors) {
    testing::SafetensorsWriter writer;
    // Metadata of far more values than an entry may hold is never counted.
    writer.rawEntry("__metadata__", testing::manyMembersObject(4000));
    // A member whose value is the number 3, not a tensor object.
    writer.rawEntry("count", "3");
    // Two bytes of an element type that is refused unless keepsUnknownDTypes is set.
    writer.tensor("odd", "F8_E4M3", {2}, {1, 2});
    // One little-endian float, four bytes, stored after the two bytes of "odd".
    writer.tensor("x", "F32", {1}, testing::littleEndianBytes<float>({1.5f}));
    const auto bytes = writer.bytes();
    const struct {
        const char* name;
        Rules rules;
        std::string refusedTensor;  // empty: the header is read
    } cases[] = {
        {"every member a tensor of a known type", {}, "count"},
        {"members that are no object passed over", {.skipsMembersThatAreNoObjects = true}, "odd"},
        {"any element type kept", {.skipsMembersThatAreNoObjects = true, .keepsUnknownDTypes = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that name a tensor expect a badEntry refusal of that tensor, with a description
        // built from its name.
        if (!c.refusedTensor.empty()) {
            const auto error = testing::errorThrownBy<SafetensorsHeader::Error>([&] { SafetensorsHeader(bytes, c.rules); });
            EXPECT_EQ(error.kind(), Refusal::badEntry);
            EXPECT_EQ(error.tensor(), c.refusedTensor);
            EXPECT_EQ(error.description(), "bad entry for tensor " + c.refusedTensor);
            continue;
        }
        // With both flags the header reads: "count" is passed over, so two tensors remain and the
        // metadata is not among them.
        const SafetensorsHeader header(bytes, c.rules);
        ASSERT_EQ(header.tensors().size(), 2u);
        const auto& odd = header.tensors().at("odd");
        EXPECT_EQ(odd.dtype, "F8_E4M3");
        // Absolute offsets: the payload starts after the 8-byte length and the header.
        EXPECT_EQ(odd.dataStart, header.payloadStart());
        EXPECT_EQ(odd.dataEnd, header.payloadStart() + 2);
        // x follows the two bytes of "odd", so its data starts two bytes past the payload start.
        EXPECT_EQ(header.tensors().at("x").dataStart, header.payloadStart() + 2);
        EXPECT_EQ(header.payloadStart(), static_cast<int64_t>(8 + writer.headerText().size()));
    }
}

// Each case holds one entry with 17 dimensions. Any case must be refused as entryTooLarge while
// that entry is read, before a later syntax error and however much metadata sits beside it.
TEST(SafetensorsHeader, AnEntryTooLargeIsRefusedAsItIsRead) {
    const std::string tooLarge =
        "entry for tensor x holds more than 22 values (a dtype, a shape of at most 16 dimensions, two offsets)";
    // A tensor entry whose shape lists 17 ones, one more than the 16 dimensions the message
    // allows.
    const std::string entryOf17 = R"({"dtype":"U8","shape":)" + testing::onesArray(17) + R"(,"data_offsets":[0,1]})";
    const struct {
        const char* name;
        std::string header;
    } cases[] = {
        // Refused before the syntax error after it is reached.
        {"17 dimensions before broken text", R"({"x":)" + entryOf17 + " oops"},
        // The metadata beside it is never counted, however large.
        {"beside large metadata", R"({"__metadata__":)" + testing::manyMembersObject(40000) + R"(,"x":)" + entryOf17 + "}"},
        {"a member that is no object", R"({"x":)" + testing::onesArray(23) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length field is the header text's own size and the payload is one byte, so the
        // offsets [0,1] fit it.
        const auto bytes = testing::safetensorsBytes(c.header.size(), c.header, std::vector<uint8_t>{1});
        // Under either rules: the bound is what any entry costs, not what an engine accepts.
        for (const Rules rules : {Rules{}, Rules{.skipsMembersThatAreNoObjects = true, .keepsUnknownDTypes = true}}) {
            const auto error = testing::errorThrownBy<SafetensorsHeader::Error>([&] { SafetensorsHeader(bytes, rules); });
            EXPECT_EQ(error.kind(), Refusal::entryTooLarge);
            EXPECT_EQ(error.tensor(), "x");
            EXPECT_EQ(error.description(), tooLarge);
        }
    }
    // One value fewer is read.
    const std::string sixteen = R"({"x":{"dtype":"U8","shape":)" + testing::onesArray(16) + R"(,"data_offsets":[0,1]}})";
    // The default rules suffice here, and all 16 dimensions reach the parsed shape.
    EXPECT_EQ(SafetensorsHeader(testing::safetensorsBytes(sixteen.size(), sixteen, std::vector<uint8_t>{1}))
                  .tensors()
                  .at("x")
                  .shape.size(),
              16u);
}

// Each row wraps one entry named t in a header over a 4-byte payload. [4,1] is reversed, -1 starts
// before the payload and 5 ends past it. A -2 dimension is negative. Shape [5] of U8 needs 5 bytes
// where only 4 exist.
TEST(SafetensorsHeader, RefusalsCarryWhatTheEnginesWordThemWith) {
    const auto entry = [](const std::string& json) {
        const std::string header = R"({"t":)" + json + "}";
        // The length field equals the header text's size, so headerLength is the file size less
        // the 8-byte prefix and the 4 payload bytes.
        return testing::safetensorsBytes(header.size(), header, std::vector<uint8_t>(4));
    };
    // Range refusals report an empty shape, and shape refusals report begin and end as 0, as the
    // rows expect.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Refusal kind;
        std::vector<int64_t> shape;
        int64_t begin;
        int64_t end;
    } cases[] = {
        {"reversed", entry(R"({"dtype":"U8","shape":[],"data_offsets":[4,1]})"), Refusal::reversedRange, {}, 4, 1},
        {"before the payload", entry(R"({"dtype":"U8","shape":[],"data_offsets":[-1,1]})"), Refusal::rangeBeforePayload,
         {}, -1, 1},
        {"past the payload", entry(R"({"dtype":"U8","shape":[],"data_offsets":[0,5]})"), Refusal::rangePastPayload, {},
         0, 5},
        {"negative dimension", entry(R"({"dtype":"U8","shape":[2,-2],"data_offsets":[0,4]})"),
         Refusal::negativeDimension, {2, -2}, 0, 0},
        {"more elements than bytes", entry(R"({"dtype":"U8","shape":[5],"data_offsets":[0,4]})"),
         Refusal::shapePastPayload, {5}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces build a discarded temporary under the default rules, so only its throw
        // matters.
        const auto error = testing::errorThrownBy<SafetensorsHeader::Error>([&] { SafetensorsHeader{c.bytes}; });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.tensor(), "t");
        EXPECT_EQ(error.fileBytes(), c.bytes.size());
        EXPECT_EQ(error.headerLength(), c.bytes.size() - 8 - 4);
        EXPECT_EQ(error.shape(), c.shape);
        EXPECT_EQ(error.begin(), c.begin);
        EXPECT_EQ(error.end(), c.end);
    }
}

}  // namespace
}  // namespace tessaro
