/*
 * Tests SafetensorsFile, which reads an 8-byte header length, a JSON header and a payload, checks
 * every tensor entry when the file is opened, and converts tensors by element type. Each test
 * writes bytes built by safetensorsBytes or SafetensorsWriter into a temporary home and then
 * either checks the CosyVoice3Error kind and detail of a refusal or the parsed entry info and
 * converted values. Together the tests pin down the order of the checks: file size before the
 * header limit, entries taken by name, and then shape against payload.
 */
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro {
namespace {

using testing::littleEndianBytes;
using testing::SafetensorsWriter;

class SafetensorsFileTest : public ::testing::Test {
protected:
    // Writes to t.safetensors unless named otherwise, so within a loop each case is opened before
    // the next write replaces the file.
    std::filesystem::path write(const std::vector<uint8_t>& bytes, const std::string& name = "t.safetensors") {
        const auto path = home_.root() / name;
        testing::writeBytes(path, bytes);
        return path;
    }
    std::filesystem::path write(const SafetensorsWriter& writer) { return write(writer.bytes()); }

    testing::TemporaryHome home_;
};

TEST_F(SafetensorsFileTest, BrokenFilesAreRefusedWithTheirReason) {
    // Shared prefix for the entries that differ only in their data_offsets.
    const std::string header = R"({"x":{"dtype":"F32","shape":[1],"data_offsets":)";
    // Each case pairs bytes with the expected detail. For example, a claimed length of 100 with 99
    // header bytes makes a file of 8 + 99 = 107 bytes, and the largest uint64 length is compared
    // with the 10-byte file size rather than added to 8.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string payload;  // empty: the payload is built from the path below
    } cases[] = {
        {"seven bytes", std::vector<uint8_t>(7, 0), ""},
        {"length beyond the file", testing::safetensorsBytes(100, std::string(99, ' ')),
         "header length 100 exceeds file size 107"},
        {"length that would wrap", testing::safetensorsBytes(std::numeric_limits<uint64_t>::max(), "{}"),
         "header length 18446744073709551615 exceeds file size 10"},
        {"an array", testing::safetensorsBytes(2, "[]"), "header is not a JSON object"},
        {"lower-case dtype", {}, "bad entry for tensor x"},
        {"unknown dtype", {}, "bad entry for tensor x"},
        {"one offset", {}, "bad entry for tensor x"},
        {"three offsets", {}, "bad entry for tensor x"},
        {"entry not an object", {}, "bad entry for tensor x"},
        {"shape of text", {}, "bad entry for tensor x"},
        {"reversed range", {}, "data_offsets [4, 0] of tensor x lie outside the payload of 4 bytes"},
        {"range before the payload", {}, "data_offsets [-4, 4] of tensor x lie outside the payload of 4 bytes"},
        {"range past the file", {}, "data_offsets [0, 8] of tensor x lie outside the payload of 4 bytes"},
        {"range of overflowing size", {},
         "data_offsets [0, 9223372036854775807] of tensor x lie outside the payload of 4 bytes"},
        {"an array after white space", testing::safetensorsBytes(5, " \n[1]"), "header is not a JSON object"},
        // Shapes no tensor of the file can have.
        {"17 dimensions", {},
         "entry for tensor x holds more than 22 values (a dtype, a shape of at most 16 dimensions, two offsets)"},
        {"a member of a million values", {},
         "entry for tensor x holds more than 22 values (a dtype, a shape of at most 16 dimensions, two offsets)"},
        {"a negative dimension", {}, "shape [-1, 4] of tensor x has a negative dimension"},
        {"more elements than payload bytes", {}, "shape [5] of tensor x has more elements than the payload of 4 bytes"},
        {"an element count past 2^64", {},
         "shape [4294967296, 4294967296] of tensor x has more elements than the payload of 4 bytes"},
    };
    // Cases with no bytes take their header from here, followed by a 4-byte payload holding one
    // float.
    const std::map<std::string, std::string> entries = {
        {"lower-case dtype", R"({"x":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})"},
        {"unknown dtype", R"({"x":{"dtype":"F8","shape":[1],"data_offsets":[0,4]}})"},
        {"one offset", header + "[0]}}"},
        {"three offsets", header + "[0,4,8]}}"},
        {"entry not an object", R"({"x":[1]})"},
        {"shape of text", R"({"x":{"dtype":"F32","shape":"1","data_offsets":[0,4]}})"},
        {"reversed range", header + "[4,0]}}"},
        {"range before the payload", header + "[-4,4]}}"},
        {"range past the file", header + "[0,8]}}"},
        {"range of overflowing size", header + "[0,9223372036854775807]}}"},
        {"17 dimensions", R"({"x":{"dtype":"F32","shape":)" + testing::onesArray(17) + R"(,"data_offsets":[0,4]}})"},
        // Refused at its 23rd value, long before the million are read.
        {"a member of a million values", R"({"x":)" + testing::onesArray(1'000'000) + "}"},
        {"a negative dimension", R"({"x":{"dtype":"F32","shape":[-1,4],"data_offsets":[0,4]}})"},
        {"more elements than payload bytes", R"({"x":{"dtype":"U8","shape":[5],"data_offsets":[0,4]}})"},
        {"an element count past 2^64",
         R"({"x":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,4]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.bytes;
        if (const auto entry = entries.find(c.what); entry != entries.end()) {
            // The length field is the header's own size, so the header ends exactly where the
            // payload starts.
            bytes = testing::safetensorsBytes(entry->second.size(), entry->second, littleEndianBytes<float>({1.0f}));
        }
        const auto path = write(bytes);
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { SafetensorsFile file(path); });
        EXPECT_EQ(error.kind(), CosyVoice3Error::Case::invalidSafetensors);
        // The seven-byte case cannot hold a length field, and its detail names the file path.
        const std::string payload = c.payload.empty() ? "file smaller than 8 byte header: " + path.string() : c.payload;
        EXPECT_EQ(error.detail(), payload);
    }
}

TEST_F(SafetensorsFileTest, HeaderBoundsAndEmptyHeaders) {
    // A length of 100 in exactly 108 bytes is parsed (trailing spaces are JSON white space).
    const auto paddedEmpty = "{}" + std::string(98, ' ');
    // 98 spaces after "{}" fill the claimed 100 bytes, and the payload begins at 8 + 100 = 108.
    const SafetensorsFile exact(write(testing::safetensorsBytes(100, paddedEmpty)));
    EXPECT_TRUE(exact.tensors().empty());
    EXPECT_EQ(exact.payloadStart(), 108);
    // A metadata string or object is skipped and never counted as a tensor.
    for (const std::string header : {"{}", R"({"__metadata__":"text"})", R"({"__metadata__":{"format":"pt"}})"}) {
        EXPECT_TRUE(SafetensorsFile(write(testing::safetensorsBytes(header.size(), header))).tensors().empty())
            << header;
    }
}

TEST_F(SafetensorsFileTest, HeadersLongerThanTheLimitAreRefusedUnread) {
    // The long claims sit in sparse files: only the length field is written, so a reader that
    // went on to read the header would take seconds and gigabytes to find it blank.
    constexpr uint64_t limit = SafetensorsFile::maxHeaderBytes;
    const struct {
        const char* what;
        uint64_t lengthField;
        uint64_t fileBytes;
        std::string payload;
    } cases[] = {
        {"one byte over the limit", limit + 1, 8 + limit + 1, "header length 16777217 exceeds the limit of 16777216 bytes"},
        {"4 GiB in a file that holds it", uint64_t{4} << 30, 8 + (uint64_t{4} << 30),
         "header length 4294967296 exceeds the limit of 16777216 bytes"},
        {"4 GiB in a small file", uint64_t{4} << 30, 64, "header length 4294967296 exceeds file size 64"},
    };
    // When the file is big enough, a length over the limit reports the limit; in a 64-byte file
    // the file-size check fires first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = write(testing::safetensorsBytes(c.lengthField, ""));
        // Grows the file to the claimed size; the added bytes are zero.
        std::filesystem::resize_file(path, c.fileBytes);
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { SafetensorsFile file(path); });
        EXPECT_EQ(error.detail(), c.payload);
    }
    // A header of exactly the limit is read.
    std::string padded = "{}";
    // Pads to exactly the limit of 16777216 bytes, which is still accepted.
    padded.resize(limit, ' ');
    EXPECT_TRUE(SafetensorsFile(write(testing::safetensorsBytes(limit, padded))).tensors().empty());
}

TEST_F(SafetensorsFileTest, MetadataOfAnyShapeIsSkippedAndTheTensorsStillOpen) {
    // The metadata forms include one shaped like a broken tensor entry and null; none of them is
    // checked as a tensor.
    for (const std::string metadata : {R"("text")", R"({"format":"pt","nested":{"deep":[1,{"x":2}]}})",
                                       R"({"dtype":"F32","shape":"bad","data_offsets":[9]})", R"([1,2,3])", "null"}) {
        SafetensorsWriter writer;
        writer.rawEntry("__metadata__", metadata);
        writer.tensor("x", "F32", {2}, littleEndianBytes<float>({1.5f, -2.0f}));
        writer.tensor("y", "I32", {1}, littleEndianBytes<int32_t>({7}));
        const SafetensorsFile file(write(writer));
        // Only x and y count as tensors.
        ASSERT_EQ(file.tensors().size(), 2u) << metadata;
        EXPECT_EQ(file.asFloat32("x"), (std::vector<float>{1.5f, -2.0f})) << metadata;
        EXPECT_EQ(file.asInt("y"), 7) << metadata;
    }
}

TEST_F(SafetensorsFileTest, OfSeveralBrokenEntriesTheFirstByNameIsReported) {
    // Entries are written out of name order.
    const std::string header =
        R"({"b":{"dtype":"F8","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,9]},)"
        R"("c":[1],"d":1,"d":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const auto path = write(testing::safetensorsBytes(header.size(), header, littleEndianBytes<float>({1.0f})));
    // "b" is written first and "c" and "d" are broken too, yet "a" is reported, so entries are
    // checked in name order.
    EXPECT_EQ(testing::errorThrownBy<CosyVoice3Error>([&] { SafetensorsFile file(path); }).detail(),
              "data_offsets [0, 9] of tensor a lie outside the payload of 4 bytes");
    // A repeated name replaces the entry before it, but does not mend a broken one.
    const std::string repeated = R"({"d":{"dtype":"F32","shape":[1],"data_offsets":[0,0]},)"
                                 R"("d":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const SafetensorsFile file(write(testing::safetensorsBytes(repeated.size(), repeated, littleEndianBytes<float>({1.0f}))));
    // The second d, with offsets [0, 4], is the one read and yields 1.0.
    EXPECT_EQ(file.asFloat32("d"), (std::vector<float>{1.0f}));
    const std::string mended = R"({"d":1,"d":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const auto mendedPath = write(testing::safetensorsBytes(mended.size(), mended, littleEndianBytes<float>({1.0f})));
    // A non-object first d still fails the file even though a valid d follows it.
    EXPECT_EQ(testing::errorThrownBy<CosyVoice3Error>([&] { SafetensorsFile opened(mendedPath); }).detail(),
              "bad entry for tensor d");
}

TEST_F(SafetensorsFileTest, EightBytesPassTheSizeTestAndReachTheParser) {
    // A zero-length header is no JSON: the parser's own error comes through, not a size error.
    const auto path = write(testing::safetensorsBytes(0, ""));
    // A length of 0 in an 8-byte file passes the size test, so the JSON parser's own error is
    // thrown.
    EXPECT_THROW(SafetensorsFile{path}, platform::foundation::JsonError);
}

TEST_F(SafetensorsFileTest, OffsetsAreAbsoluteFromThePayloadStart) {
    // Padded to 120 bytes, so the payload starts at 8 + 120 = 128.
    std::string header = R"({"x":{"dtype":"F32","shape":[8],"data_offsets":[16,48]}})";
    header.resize(120, ' ');
    // Sixteen filler bytes come before the floats, which sit at payload offsets 16 to 48.
    std::vector<uint8_t> payload(16, 0xEE);
    const auto values = littleEndianBytes<float>({1, 2, 3, 4, 5, 6, 7, 8});
    payload.insert(payload.end(), values.begin(), values.end());
    const SafetensorsFile file(write(testing::safetensorsBytes(120, header, payload)));
    const auto& info = file.info("x");
    // 128 + 16 = 144 and 128 + 48 = 176: file positions are the offsets added to the payload
    // start, and 32 bytes hold 8 floats.
    EXPECT_EQ(info.dataStart, 144);
    EXPECT_EQ(info.dataEnd, 176);
    EXPECT_EQ(info.byteCount(), 32);
    EXPECT_EQ(file.asFloat32("x"), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SafetensorsFileTest, ConversionsByElementType) {
    SafetensorsWriter writer;
    writer.tensor("empty", "I32", {0}, {});
    // Overrides the offsets so the empty tensor spans [0, 0], no bytes at all.
    writer.offsets("empty", "[0, 0]");
    writer.tensor("f32", "F32", {2}, littleEndianBytes<float>({1.5f, -2.0f}));
    writer.tensor("f32short", "F32", {3}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 9, 9});
    writer.tensor("f64", "F64", {1}, littleEndianBytes<double>({0.1}));
    // asInt32 narrows each value: (1 << 32) + 1 becomes 1, and -1 stays -1.
    writer.tensor("i64", "I64", {2}, littleEndianBytes<int64_t>({(int64_t{1} << 32) + 1, -1}));
    writer.tensor("i32", "I32", {2}, littleEndianBytes<int32_t>({-7, 2147483647}));
    writer.tensor("f16", "F16", {1}, {0x00, 0x3C});
    writer.tensor("bf16", "BF16", {1}, {0x80, 0x3F});
    const SafetensorsFile file(write(writer));

    EXPECT_TRUE(file.asFloat32("f32") == (std::vector<float>{1.5f, -2.0f}));
    // Ten bytes hold two whole floats; the rest is ignored.
    EXPECT_EQ(file.asFloat32("f32short"), (std::vector<float>{1.0f, 2.0f}));
    // The F64 value is narrowed to float.
    EXPECT_EQ(file.asFloat32("f64"), (std::vector<float>{0.1f}));
    EXPECT_EQ(file.asInt32("i64"), (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(file.asInt32("i32"), (std::vector<int32_t>{-7, 2147483647}));
    // asInt returns the first element after the same narrowing, here 1.
    EXPECT_EQ(file.asInt("i64"), 1);
    EXPECT_TRUE(file.asInt32("empty").empty());
    EXPECT_EQ(file.info("empty").byteCount(), 0);

    // asInt on F64 reports asInt32 as the failing call, so asInt works through asInt32; an empty
    // tensor has no first value to return.
    const struct {
        std::function<void()> call;
        std::string payload;
    } failures[] = {
        {[&] { file.asFloat32("f16"); }, "asFloat32 unsupported for dtype F16"},
        {[&] { file.asFloat32("bf16"); }, "asFloat32 unsupported for dtype BF16"},
        {[&] { file.asInt32("f32"); }, "asInt32 unsupported for dtype F32"},
        {[&] { file.asInt("f64"); }, "asInt32 unsupported for dtype F64"},
        {[&] { file.asInt("empty"); }, "tensor empty is empty"},
        {[&] { file.rawBytes("nope"); }, "tensor not found: nope"},
        {[&] { file.info("nope"); }, "tensor not found: nope"},
        {[&] { file.asFloat32("nope"); }, "tensor not found: nope"},
    };
    for (const auto& f : failures) {
        const auto error = testing::errorThrownBy<CosyVoice3Error>(f.call);
        // description() prefixes each detail with "Invalid safetensors file: ".
        EXPECT_EQ(error.description(), "Invalid safetensors file: " + f.payload);
    }
    // Half-float bytes stay readable as they are.
    EXPECT_EQ(file.rawBytes("f16"), (std::vector<uint8_t>{0x00, 0x3C}));
    EXPECT_EQ(file.rawBytes("bf16"), (std::vector<uint8_t>{0x80, 0x3F}));
}

TEST_F(SafetensorsFileTest, EveryElementTypeCodeIsRead) {
    const struct {
        const char* code;
        SafetensorsFile::DType dtype;
        size_t byteSize;
    } codes[] = {
        {"F16", SafetensorsFile::DType::f16, 2}, {"BF16", SafetensorsFile::DType::bf16, 2},
        {"F32", SafetensorsFile::DType::f32, 4}, {"F64", SafetensorsFile::DType::f64, 8},
        {"I8", SafetensorsFile::DType::i8, 1},   {"I16", SafetensorsFile::DType::i16, 2},
        {"I32", SafetensorsFile::DType::i32, 4}, {"I64", SafetensorsFile::DType::i64, 8},
        {"U8", SafetensorsFile::DType::u8, 1},   {"U16", SafetensorsFile::DType::u16, 2},
        {"U32", SafetensorsFile::DType::u32, 4}, {"U64", SafetensorsFile::DType::u64, 8},
        {"BOOL", SafetensorsFile::DType::boolean, 1},
    };
    SafetensorsWriter writer;
    // Each tensor is named by its code and holds two elements of byte size c.byteSize, every byte
    // set to 1.
    for (const auto& c : codes) writer.tensor(c.code, c.code, {2}, std::vector<uint8_t>(2 * c.byteSize, 1));
    const SafetensorsFile file(write(writer));
    ASSERT_EQ(file.tensors().size(), std::size(codes));
    for (const auto& c : codes) {
        const auto& info = file.info(c.code);
        EXPECT_EQ(info.dtype, c.dtype) << c.code;
        EXPECT_EQ(SafetensorsFile::byteSize(info.dtype), c.byteSize) << c.code;
        // rawValue gives back the code the dtype was read from.
        EXPECT_EQ(SafetensorsFile::rawValue(info.dtype), c.code);
        EXPECT_TRUE(info.holdsShape()) << c.code;
    }
}

TEST_F(SafetensorsFileTest, HoldsShapeComparesTheBytesWithTheShape) {
    SafetensorsWriter writer;
    // A 2 x 3 F32 tensor needs 24 bytes; 20 fall short, 24 fit exactly.
    writer.tensor("short", "F32", {2, 3}, std::vector<uint8_t>(20, 0));
    writer.tensor("exact", "F32", {2, 3}, std::vector<uint8_t>(24, 0));
    // An empty shape is a scalar of one element, needing the 8 bytes of one I64.
    writer.tensor("scalar", "I64", {}, std::vector<uint8_t>(8, 0));
    const SafetensorsFile file(write(writer));
    EXPECT_FALSE(file.info("short").holdsShape());
    EXPECT_TRUE(file.info("exact").holdsShape());
    EXPECT_TRUE(file.info("scalar").holdsShape());
}

TEST_F(SafetensorsFileTest, ShapesAtTheBoundsOpen) {
    // 16 dimensions; as many elements as the payload has bytes; a dimension written as 2.0.
    const std::string header = R"({"deep":{"dtype":"U8","shape":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"data_offsets":[0,1]},)"
                               R"("full":{"dtype":"U8","shape":[2.0,2],"data_offsets":[0,4]}})";
    const SafetensorsFile file(write(testing::safetensorsBytes(header.size(), header, std::vector<uint8_t>{1, 2, 3, 4})));
    // Sixteen dimensions is the largest count accepted; seventeen is refused in
    // BrokenFilesAreRefusedWithTheirReason.
    EXPECT_EQ(file.info("deep").shape, std::vector<int64_t>(16, 1));
    EXPECT_EQ(file.info("full").shape, (std::vector<int64_t>{2, 2}));
    // Four U8 elements fill exactly the four payload bytes.
    EXPECT_TRUE(file.info("full").holdsShape());
}

TEST_F(SafetensorsFileTest, AMissingFileIsThePlatformsError) {
    // Opening a file that does not exist throws the platform's exception, not a CosyVoice3Error.
    EXPECT_THROW(SafetensorsFile(home_.root() / "none.safetensors"), platform::foundation::PlatformException);
}

}  // namespace
}  // namespace tessaro
