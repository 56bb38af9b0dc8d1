/*
 * These tests cover NpyReader::parse, read, assertShape and bytesPerElement on NPY images built in
 * memory with npyFileBytes and npyHeaderText. Every parse failure has to be a MagpieError of kind
 * invalidNpyFile. Its secondText is the bare reason, and what() reads "Invalid .npy file at
 * <label>: <reason>", where the label is the second argument to parse or the file name for read.
 * The helpers below produce valid files, truncated prefixes and raw headers, so each check in the
 * parser can be reached alone.
 */
#include "speech/TTS/Magpie/Shared/NpyReader.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/NpyWriter.h"

namespace tessaro {
namespace {

using testing::npyFileBytes;
using testing::npyHeaderText;

std::vector<uint8_t> npyZeros(size_t count) { return std::vector<uint8_t>(count, 0); }

// The version-1 float file of shape (2, 3), with the given extra payload bytes.
std::vector<uint8_t> npyFloatFile(size_t extraBytes = 0) {
    // The payload is 24 bytes, which is 2 × 3 floats of 4 bytes each. extraBytes appends trailing
    // bytes for the size-mismatch cases.
    return npyFileBytes(npyHeaderText("<f4", "(2, 3)"), npyZeros(24 + extraBytes));
}

// This returns the first count bytes of the valid float file. For example, 9 bytes is too short
// for the fixed prefix, and 40 bytes ends inside the header.
std::vector<uint8_t> npyPrefix(size_t count) {
    const auto whole = npyFloatFile();
    return std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(count));
}

// This takes raw header text as given, so tests can feed headers that npyHeaderText would never
// write, along with a zero payload of the chosen size.
std::vector<uint8_t> npyHeaderOnly(const std::string& header, size_t payloadBytes = 0) {
    return npyFileBytes(header, npyZeros(payloadBytes));
}

TEST(NpyReaderTest, ReadsAVersionOneFloatFile) {
    const std::vector<float> values = {1.5f, -2.0f, 0.25f, 3.0f, 1e-3f, -0.0f};
    const auto array = NpyReader::parse(testing::npyArrayBytes({2, 3}, values), "a.npy");
    EXPECT_EQ(array.shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(array.dtype, NpyReader::DType::float32);
    EXPECT_EQ(array.data, values);
    EXPECT_EQ(array.count(), 6u);
    // -0.0 has to keep its sign bit through the float32 path.
    EXPECT_TRUE(std::signbit(array.data[5]));
}

TEST(NpyReaderTest, ReadsVersionTwoAndThreeHeaders) {
    const std::vector<float> values = {1.0f, 2.0f, 3.0f};
    for (const uint8_t version : {2, 3}) {
        const auto bytes = testing::npyArrayBytes({3}, values, testing::NpyElementType::float32, version);
        // The version 2 and 3 prefix is 12 bytes: 6 of magic, 2 of version and 4 of length. The
        // header then pads the total to a multiple of 64.
        EXPECT_EQ((bytes.size() - 12) % 64, 0u) << "the header fills whole 64 bytes";
        const auto array = NpyReader::parse(bytes, "v.npy");
        EXPECT_EQ(array.shape, (std::vector<int64_t>{3}));
        EXPECT_EQ(array.data, values) << int(version);
    }
}

TEST(NpyReaderTest, ReadsAVersionTwoHeaderLongerThanSixteenBits) {
    // NumPy writes version 2 when the header outgrows version 1's two length bytes.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }";
    // This pads the header to 70000 bytes ending in a newline, which is more than a 16-bit length
    // can hold.
    header.append(70000 - header.size() - 1, ' ');
    header += '\n';
    const std::vector<float> values = {1.0f, -2.5f, 3.0f};
    const auto bytes = npyFileBytes(header, testing::npyPayload(values), 2);
    ASSERT_EQ(bytes[10], 0x01);  // 70000 = 0x11170: the length's third byte is set
    const auto array = NpyReader::parse(bytes, "long.npy");
    EXPECT_EQ(array.shape, (std::vector<int64_t>{3}));
    EXPECT_EQ(array.data, values);
}

TEST(NpyReaderTest, ReadsIntegersAndHalvesAsFloats) {
    for (const char* descr : {"<i4", "|i4", "=i4"}) {
        const int32_t payload[] = {7, -3, 16777217};
        const auto bytes = npyFileBytes(npyHeaderText(descr, "(3,)"),
                                        std::span(reinterpret_cast<const uint8_t*>(payload), sizeof(payload)));
        const auto array = NpyReader::parse(bytes, "i.npy");
        EXPECT_EQ(array.dtype, NpyReader::DType::int32);
        // Integers are converted to float, so 16777217 becomes 16777216 because float has a 24-bit
        // significand.
        EXPECT_EQ(array.data, (std::vector<float>{7.0f, -3.0f, 16777216.0f})) << descr;
    }
    const uint8_t halves[] = {0x00, 0x3C, 0x00, 0xC0, 0x01, 0x00, 0x00, 0x7C, 0x00, 0x80, 0x01, 0x7E};
    // The same six halves are parsed under each byte-order marker, and all three have to read
    // alike.
    for (const char* descr : {"<f2", "|f2", "=f2"}) {
        const auto array = NpyReader::parse(npyFileBytes(npyHeaderText(descr, "(6,)"), halves), "h.npy");
        EXPECT_EQ(array.dtype, NpyReader::DType::float16);
        ASSERT_EQ(array.count(), 6u);
        EXPECT_EQ(array.data[0], 1.0f);
        EXPECT_EQ(array.data[1], -2.0f);
        EXPECT_EQ(array.data[2], 0x1p-24f);
        EXPECT_EQ(array.data[3], std::numeric_limits<float>::infinity());
        EXPECT_EQ(std::bit_cast<uint32_t>(array.data[4]), 0x80000000u);  // negative zero
        EXPECT_EQ(std::bit_cast<uint32_t>(array.data[5]), 0x7FC02000u);  // NaN with its payload
    }
    EXPECT_EQ(NpyReader::bytesPerElement(NpyReader::DType::float16), 2u);
    EXPECT_EQ(NpyReader::bytesPerElement(NpyReader::DType::int32), 4u);
}

// Spaces, tabs and a leading plus are accepted. Each expected shape's product sets the payload
// size in bytes, four per element.
TEST(NpyReaderTest, ReadsShapeTexts) {
    const struct {
        const char* shape;
        std::vector<int64_t> expected;
    } cases[] = {
        {"(3,)", {3}},
        {"( 4 , 5 )", {4, 5}},
        {"(0,)", {0}},
        {"(2,\t+3)", {2, 3}},
        {"(2, x, 3)", {2, 3}},  // a piece that does not parse is dropped
        {"(1, 1, 1, 2)", {1, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        int64_t count = 1;
        for (const int64_t d : c.expected) count *= d;
        const auto array =
            NpyReader::parse(npyHeaderOnly(npyHeaderText("<f4", c.shape), static_cast<size_t>(count) * 4), "s");
        EXPECT_EQ(array.shape, c.expected) << c.shape;
        EXPECT_EQ(array.count(), static_cast<size_t>(count));
    }
}

TEST(NpyReaderTest, RefusesBrokenFilesWithTheirReasons) {
    const std::string good = npyHeaderText("<f4", "(2, 3)");
    auto badMagic = npyFloatFile();
    // This replaces the fourth magic byte.
    badMagic[3] = 'X';
    auto v4 = npyFloatFile();
    // The two version bytes become 4.0.
    v4[6] = 4;
    v4[7] = 0;
    auto nonAscii = npyFloatFile();
    // This byte falls inside the header text.
    nonAscii[20] = 0xC3;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {"nine bytes", npyPrefix(9), "file too small"},
        {"bad magic", badMagic, "bad magic byte 3"},
        {"version 2 of 11 bytes", {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0}, "truncated v2 header"},
        {"version 4", v4, "unsupported NPY version 4.0"},
        {"version 0.7", npyFileBytes(good, npyZeros(24), 0, 7), "unsupported NPY version 0.7"},
        {"header beyond the file", npyPrefix(40), "header out of range"},
        {"non-ASCII header", nonAscii, "non-ASCII header"},
        {"no descr", npyHeaderOnly("{'fortran_order': False, 'shape': (2, 3), }"), "missing header key 'descr'"},
        {"descr without value", npyHeaderOnly("{'descr'"), "missing value for 'descr'"},
        {"descr unterminated", npyHeaderOnly("{'descr': '<f4"), "unterminated value for 'descr'"},
        {"no fortran_order", npyHeaderOnly("{'descr': '<f4', 'shape': (2, 3), }"),
         "missing header key 'fortran_order'"},
        {"fortran_order without bool", npyHeaderOnly("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3), }"),
         "missing bool value for 'fortran_order'"},
        {"no shape", npyHeaderOnly("{'descr': '<f4', 'fortran_order': False, }"), "missing 'shape' key"},
        {"shape without (", npyHeaderOnly("{'descr': '<f4', 'fortran_order': False, 'shape': 6}"),
         "missing '(' in shape"},
        {"shape without )", npyHeaderOnly("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3"),
         "missing ')' in shape"},
        {"empty shape", npyHeaderOnly(npyHeaderText("<f4", "()"), 4), "could not parse shape ''"},
        {"shape of words", npyHeaderOnly(npyHeaderText("<f4", "(a, b)"), 4), "could not parse shape 'a, b'"},
        {"big-endian", npyHeaderOnly(npyHeaderText(">f4", "(2, 3)"), 24), "unsupported dtype '>f4'"},
        {"doubles", npyHeaderOnly(npyHeaderText("<f8", "(2, 3)"), 48), "unsupported dtype '<f8'"},
        {"Fortran order", npyHeaderOnly(npyHeaderText("<f4", "(2, 3)", true), 24),
         "Fortran-order arrays are not supported"},
        {"one byte more", npyFloatFile(1), "payload size mismatch (expected 24, file has 25)"},
        {"one byte less", npyHeaderOnly(good, 23), "payload size mismatch (expected 24, file has 23)"},
        {"zero rows with payload", npyHeaderOnly(npyHeaderText("<f4", "(0,)"), 4),
         "payload size mismatch (expected 0, file has 4)"},
        {"negative dimension", npyHeaderOnly(npyHeaderText("<f4", "(-2, -3)"), 24),
         "negative dimension in shape '-2, -3'"},
        {"negative and zero", npyHeaderOnly(npyHeaderText("<f4", "(0, -1)")), "negative dimension in shape '0, -1'"},
        {"element count overflow", npyHeaderOnly(npyHeaderText("<f4", "(4294967296, 4294967296)")),
         "shape '4294967296, 4294967296' is too large"},
        {"byte size overflow", npyHeaderOnly(npyHeaderText("<f4", "(4611686018427387904,)")),
         "shape '4611686018427387904,' is too large"},
        {"half byte size overflow", npyHeaderOnly(npyHeaderText("<f2", "(9223372036854775807,)")),
         "shape '9223372036854775807,' is too large"},
        {"dimension beyond 64 bits", npyHeaderOnly(npyHeaderText("<f4", "(99999999999999999999, 1)"), 4),
         "shape '99999999999999999999, 1' is too large"},
        {"dimension beyond 64 bits beside a zero", npyHeaderOnly(npyHeaderText("<f4", "(99999999999999999999, 0)")),
         "shape '99999999999999999999, 0' is too large"},
        {"negative dimension beyond 64 bits", npyHeaderOnly(npyHeaderText("<f4", "(-99999999999999999999, 1)"), 4),
         "negative dimension in shape '-99999999999999999999, 1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = testing::errorThrownBy<MagpieError>([&] { NpyReader::parse(c.bytes, "x.npy"); });
        EXPECT_EQ(error.kind(), MagpieError::Case::invalidNpyFile);
        EXPECT_EQ(error.secondText(), c.reason);
        EXPECT_EQ(std::string(error.what()), "Invalid .npy file at x.npy: " + c.reason);
    }
}

// 600 trials cycle through a version-1 float, a version-2 half and a version-3 int32 file. Each
// trial applies one to four damages. A parse that succeeds has to hold exactly the product of its
// shape's elements.
TEST(NpyReaderTest, DamagedFilesFailCleanly) {
    // Bytes overwritten and files cut short at fixed, seeded places: every outcome is an array
    // whose data matches its shape or the reader's own error, never a read out of bounds.
    const std::vector<float> values(12, 0.5f);
    const std::vector<std::vector<uint8_t>> originals = {
        testing::npyArrayBytes({3, 4}, values),
        testing::npyArrayBytes({12}, values, testing::NpyElementType::float16, 2),
        testing::npyArrayBytes({2, 2, 3}, values, testing::NpyElementType::int32, 3),
    };
    std::mt19937 random(17);
    for (int trial = 0; trial < 600; ++trial) {
        auto bytes = originals[size_t(trial) % originals.size()];
        const int damages = 1 + int(random() % 4);
        for (int d = 0; d < damages; ++d) {
            const size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0: bytes[at] = uint8_t(random()); break;
                // The replacement comes from the characters of shape, number and bool syntax, so
                // damage reaches deep branches of the header parser instead of failing at the
                // first check.
                case 1: bytes[at] = "()',-0123456789TF"[random() % 17]; break;
                // This truncates the file at the chosen offset.
                default: bytes.resize(at); break;
            }
            // The loop stops once the file is empty, since the next random() % bytes.size() would
            // be modulo zero.
            if (bytes.empty()) break;
        }
        try {
            const auto array = NpyReader::parse(bytes, "damaged");
            size_t count = 1;
            for (const int64_t d : array.shape) count *= size_t(d);
            EXPECT_EQ(array.count(), count) << "trial " << trial;
        } catch (const MagpieError& error) {
            EXPECT_EQ(error.kind(), MagpieError::Case::invalidNpyFile) << "trial " << trial;
        }
    }
}

// fortran_order's own value is 0, not a bool, so the first True or False after the key decides,
// even though it belongs to another key.
TEST(NpyReaderTest, FortranOrderIsDecidedByTheFirstBoolAfterTheKey) {
    // The key's own value decides; when it is neither, a later True or False does.
    const auto laterFalse = npyHeaderOnly("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,), 'x': False}", 8);
    EXPECT_EQ(NpyReader::parse(laterFalse, "b").shape, (std::vector<int64_t>{2}));
    const auto laterTrue =
        npyHeaderOnly("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,), 'x': True, 'y': False}", 8);
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { NpyReader::parse(laterTrue, "b"); }).secondText(),
              "Fortran-order arrays are not supported");
}

// assertShape returns quietly on a match. A mismatch in rank or in order throws, and the message
// names both shapes.
TEST(NpyReaderTest, AssertShapeNamesBothShapes) {
    const auto array = NpyReader::parse(npyHeaderOnly(npyHeaderText("<f4", "(2, 3)"), 24), "a");
    array.assertShape({2, 3}, "speaker_2.npy");
    NpyReader::Array wide;
    wide.shape = {110, 512};
    const auto error = testing::errorThrownBy<MagpieError>([&] { wide.assertShape({110, 768}, "speaker_2.npy"); });
    EXPECT_STREQ(error.what(), "Invalid .npy file at speaker_2.npy: expected shape [110, 768], got [110, 512]");
    EXPECT_THROW(array.assertShape({2, 3, 1}, "a"), MagpieError);
    EXPECT_THROW(array.assertShape({3, 2}, "a"), MagpieError);
}

// read labels errors with the bare file name, not the full path. A missing file raises the
// platform's own exception rather than a MagpieError.
TEST(NpyReaderTest, ReadLabelsWithTheFileNameAndPassesReadErrorsOn) {
    const testing::TemporaryHome home;
    const auto path = home.root() / "arrays" / "weights.npy";
    const std::vector<float> values = {4.0f, 5.0f};
    testing::writeNpyFile(path, {1, 2}, values);
    EXPECT_EQ(NpyReader::read(path).data, values);

    // A shape of {3} claims 12 bytes, but only two floats (8 bytes) are written.
    testing::writeNpyFile(path, {3}, values);  // the shape claims more than the payload holds
    EXPECT_STREQ(testing::errorThrownBy<MagpieError>([&] { NpyReader::read(path); }).what(),
                 "Invalid .npy file at weights.npy: payload size mismatch (expected 12, file has 8)");
    EXPECT_THROW(NpyReader::read(home.root() / "absent.npy"), platform::foundation::PlatformException);
}

}  // namespace
}  // namespace tessaro
