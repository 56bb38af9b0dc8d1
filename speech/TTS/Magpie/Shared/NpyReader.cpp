/*
 * Reads NumPy .npy arrays of float16, float32 or int32 and returns their values widened to float32
 * together with their shape. read maps the file and hands its bytes to parse. parse checks the
 * magic bytes and version and finds the header length, which takes two bytes in version 1 and four
 * in versions 2 and 3. It requires an ASCII header and pulls dtype, order and shape out of it by
 * text search, not by full dictionary parsing. The payload size follows from the shape with
 * overflow checks and must match the remaining bytes exactly before any conversion; every failure
 * throws MagpieError::invalidNpyFile with the given label.
 */
#include "speech/TTS/Magpie/Shared/NpyReader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/Float16.h"
#include "platform/system/MappedFile.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace {

// Native-order descriptors ('=') are accepted as little-endian only because of this assertion.
static_assert(std::endian::native == std::endian::little, "the payload is copied as little-endian");

constexpr uint8_t npyMagicBytes[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

struct NpyShape {
    std::vector<int64_t> dimensions;
    // The shape's raw text, kept for error messages.
    std::string text;
    // A dimension written beyond 64 bits: the file is refused, never read with it dropped.
    bool hasOverflowingDimension = false;
};

struct NpyHeaderFields {
    NpyReader::DType dtype;
    NpyShape shape;
    bool isFortranOrder;
};

// A decimal piece of the shape text: its value, or why it has none.
struct NpyDimension {
    enum class Kind { value, notANumber, tooLarge, tooSmall };
    Kind kind;
    int64_t value = 0;
};

[[noreturn]] void failNpy(const std::string& label, const std::string& reason) {
    throw MagpieError::invalidNpyFile(label, reason);
}

// Position of the key written in single quotes, just past it.
std::optional<size_t> findNpyQuotedKey(std::string_view header, std::string_view key) {
    // The quotes make the match whole: the key 'shape' does not match inside a longer quoted key
    // that merely contains it.
    const std::string quoted = "'" + std::string(key) + "'";
    const size_t at = header.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    return at + quoted.size();
}

std::string extractNpyString(std::string_view key, std::string_view header, const std::string& label) {
    const auto afterKey = findNpyQuotedKey(header, key);
    if (!afterKey) failNpy(label, "missing header key '" + std::string(key) + "'");
    // The value is the next single-quoted text after the key, skipping the colon and spaces
    // between them.
    const size_t open = header.find('\'', *afterKey);
    if (open == std::string_view::npos) failNpy(label, "missing value for '" + std::string(key) + "'");
    const size_t close = header.find('\'', open + 1);
    if (close == std::string_view::npos) failNpy(label, "unterminated value for '" + std::string(key) + "'");
    return std::string(header.substr(open + 1, close - open - 1));
}

// The first True or False anywhere after the key decides, as the format's writers put the value
// right after its key.
bool extractNpyBool(std::string_view key, std::string_view header, const std::string& label) {
    const auto afterKey = findNpyQuotedKey(header, key);
    if (!afterKey) failNpy(label, "missing header key '" + std::string(key) + "'");
    const std::string_view rest = header.substr(*afterKey);
    const size_t isTrue = rest.find("True");
    const size_t isFalse = rest.find("False");
    if (isTrue == std::string_view::npos && isFalse == std::string_view::npos) {
        failNpy(label, "missing bool value for '" + std::string(key) + "'");
    }
    // A missing word's position is npos, the largest size_t, so the word found first wins: only
    // False found gives false, and when both appear the earlier one decides.
    return isTrue < isFalse;
}

std::string_view trimNpySpacesAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A decimal integer with an optional sign. A number beyond 64 bits is told apart from text that
// is no number, which the format's rule drops.
NpyDimension parseNpyDimension(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars does not accept '+', so it is stripped first; without this check "+-3" would
        // parse as -3.
        if (!text.empty() && text.front() == '-') return {NpyDimension::Kind::notANumber};
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, as in "3L", make the piece no number.
    if (end != text.data() + text.size()) return {NpyDimension::Kind::notANumber};
    if (error == std::errc::result_out_of_range) {
        // Out of range implies digits were read, so the text is not empty here.
        return {text.front() == '-' ? NpyDimension::Kind::tooSmall : NpyDimension::Kind::tooLarge};
    }
    // An empty piece lands here.
    if (error != std::errc()) return {NpyDimension::Kind::notANumber};
    return {NpyDimension::Kind::value, value};
}

NpyShape extractNpyShape(std::string_view header, const std::string& label) {
    const auto afterKey = findNpyQuotedKey(header, "shape");
    if (!afterKey) failNpy(label, "missing 'shape' key");
    const size_t open = header.find('(', *afterKey);
    if (open == std::string_view::npos) failNpy(label, "missing '(' in shape");
    const size_t close = header.find(')', open + 1);
    if (close == std::string_view::npos) failNpy(label, "missing ')' in shape");
    const std::string_view inside = header.substr(open + 1, close - open - 1);
    NpyShape shape;
    size_t start = 0;
    // Using <= also reads the piece after the last comma. "(3,)" gives the pieces "3" and "", so
    // the shape is {3}. "()" yields no dimension and is refused below, so zero-dimensional arrays
    // cannot be read.
    while (start <= inside.size()) {
        size_t comma = inside.find(',', start);
        if (comma == std::string_view::npos) comma = inside.size();
        // Pieces that are empty or do not parse are dropped without error.
        const NpyDimension dimension = parseNpyDimension(trimNpySpacesAndTabs(inside.substr(start, comma - start)));
        switch (dimension.kind) {
            case NpyDimension::Kind::value: shape.dimensions.push_back(dimension.value); break;
            // Stands for the negative number it is; the size check refuses it.
            case NpyDimension::Kind::tooSmall: shape.dimensions.push_back(-1); break;
            case NpyDimension::Kind::tooLarge:
                // The flag, not this value, makes npyPayloadBytes refuse the shape.
                shape.dimensions.push_back(std::numeric_limits<int64_t>::max());
                shape.hasOverflowingDimension = true;
                break;
            case NpyDimension::Kind::notANumber: break;
        }
        start = comma + 1;
    }
    shape.text = std::string(inside);
    if (shape.dimensions.empty()) failNpy(label, "could not parse shape '" + shape.text + "'");
    return shape;
}

NpyHeaderFields parseNpyHeader(std::string_view header, const std::string& label) {
    const std::string descr = extractNpyString("descr", header, label);
    const bool isFortranOrder = extractNpyBool("fortran_order", header, label);
    NpyShape shape = extractNpyShape(header, label);
    NpyReader::DType dtype;
    // Only the little-endian, not-applicable and native prefixes are taken; '>' falls through to
    // the unsupported branch.
    if (descr == "<f2" || descr == "|f2" || descr == "=f2") {
        dtype = NpyReader::DType::float16;
    } else if (descr == "<f4" || descr == "|f4" || descr == "=f4") {
        dtype = NpyReader::DType::float32;
    } else if (descr == "<i4" || descr == "|i4" || descr == "=i4") {
        dtype = NpyReader::DType::int32;
    } else {
        // failNpy never returns, so dtype is never used unset.
        failNpy(label, "unsupported dtype '" + descr + "'");
    }
    return {dtype, std::move(shape), isFortranOrder};
}

// The payload's size in bytes; a shape that is negative or whose size does not fit is refused
// before anything is sized from it.
uint64_t npyPayloadBytes(const NpyHeaderFields& header, const std::string& label) {
    const NpyShape& shape = header.shape;
    for (const int64_t dimension : shape.dimensions) {
        if (dimension < 0) failNpy(label, "negative dimension in shape '" + shape.text + "'");
    }
    if (shape.hasOverflowingDimension) failNpy(label, "shape '" + shape.text + "' is too large");
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t count = 1;
    for (const int64_t dimension : shape.dimensions) {
        const auto extent = static_cast<uint64_t>(dimension);
        // Keeps count * extent at or below the int64 maximum. A zero extent skips the check and
        // makes count 0, so later extents cannot overflow: (0, 2^40, 2^40) gives 0 bytes.
        if (extent != 0 && count > limit / extent) failNpy(label, "shape '" + shape.text + "' is too large");
        count *= extent;
    }
    const uint64_t elementBytes = NpyReader::bytesPerElement(header.dtype);
    // The same bound applies to the byte count, so the result also fits the size arithmetic in
    // parse.
    if (count > limit / elementBytes) failNpy(label, "shape '" + shape.text + "' is too large");
    return count * elementBytes;
}

std::vector<float> convertNpyToFloat32(const uint8_t* payload, size_t count, NpyReader::DType dtype) {
    std::vector<float> values(count);
    switch (dtype) {
        case NpyReader::DType::float32:
            // Skipped for zero elements, since an empty vector's data() may be null.
            if (count > 0) std::memcpy(values.data(), payload, count * sizeof(float));
            break;
        case NpyReader::DType::float16:
            for (size_t i = 0; i < count; ++i) {
                // Low byte first, built from bytes so the host's alignment plays no part.
                const auto bits = static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
                values[i] = platform::ml::floatFromFloat16Bits(bits);
            }
            break;
        case NpyReader::DType::int32:
            for (size_t i = 0; i < count; ++i) {
                int32_t value;
                // Copied through memcpy because the payload follows a header of any length and may
                // not be aligned for int32.
                std::memcpy(&value, payload + 4 * i, sizeof(value));
                values[i] = static_cast<float>(value);
            }
            break;
    }
    return values;
}

}  // namespace

// Equality includes rank: {4} does not match {4, 1}.
void NpyReader::Array::assertShape(const std::vector<int64_t>& expected, const std::string& label) const {
    if (shape == expected) return;
    failNpy(label, "expected shape " + platform::foundation::describeList(expected) + ", got " +
                       platform::foundation::describeList(shape));
}

NpyReader::Array NpyReader::read(const std::filesystem::path& path) {
    auto file = platform::foundation::RegularFile::open(path);
    const auto mapped = platform::system::MappedFile::snapshot(file);
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapped.data()), mapped.sizeBytes());
    return parse(bytes, path.filename().string());
}

NpyReader::Array NpyReader::parse(std::span<const uint8_t> data, const std::string& sourceLabel) {
    // Ten bytes cover the six magic bytes, the two version bytes and version 1's two-byte header
    // length.
    if (data.size() < 10) failNpy(sourceLabel, "file too small");
    for (size_t i = 0; i < 6; ++i) {
        if (data[i] != npyMagicBytes[i]) failNpy(sourceLabel, "bad magic byte " + std::to_string(i));
    }
    const unsigned major = data[6];
    const unsigned minor = data[7];
    uint64_t headerLength = 0;
    size_t headerStart = 0;
    // The minor version is not checked; major versions 2 and 3 share the four-byte little-endian
    // length.
    if (major == 2 || major == 3) {
        if (data.size() < 12) failNpy(sourceLabel, "truncated v2 header");
        headerLength = static_cast<uint64_t>(data[8]) | static_cast<uint64_t>(data[9]) << 8 |
                       static_cast<uint64_t>(data[10]) << 16 | static_cast<uint64_t>(data[11]) << 24;
        headerStart = 12;
    } else if (major == 1) {
        headerLength = static_cast<uint64_t>(data[8]) | static_cast<uint64_t>(data[9]) << 8;
        headerStart = 10;
    } else {
        failNpy(sourceLabel, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    // Subtracting instead of adding keeps a huge header length from wrapping; data.size() is at
    // least headerStart by the size checks above.
    if (data.size() - headerStart < headerLength) failNpy(sourceLabel, "header out of range");

    const std::string_view header(reinterpret_cast<const char*>(data.data() + headerStart), headerLength);
    for (const char c : header) {
        if (static_cast<unsigned char>(c) > 0x7F) failNpy(sourceLabel, "non-ASCII header");
    }
    NpyHeaderFields parsed = parseNpyHeader(header, sourceLabel);
    // The payload is read in row-major order, so column-major files are refused rather than read
    // transposed.
    if (parsed.isFortranOrder) failNpy(sourceLabel, "Fortran-order arrays are not supported");

    const uint64_t expectedBytes = npyPayloadBytes(parsed, sourceLabel);
    const uint64_t payloadStart = headerStart + headerLength;
    // payloadStart is within data by the header range check.
    const uint64_t actualBytes = data.size() - payloadStart;
    // The match must be exact, so trailing bytes after the payload are refused as well as missing
    // ones.
    if (actualBytes != expectedBytes) {
        failNpy(sourceLabel, "payload size mismatch (expected " + std::to_string(expectedBytes) + ", file has " +
                                 std::to_string(actualBytes) + ")");
    }
    // Exact division, since expectedBytes was built as count times the element size.
    const size_t count = expectedBytes / bytesPerElement(parsed.dtype);
    Array array;
    // The conversion copies into a new vector, so the returned Array holds no pointer into data.
    array.data = convertNpyToFloat32(data.data() + payloadStart, count, parsed.dtype);
    array.shape = std::move(parsed.shape.dimensions);
    array.dtype = parsed.dtype;
    return array;
}

}  // namespace tessaro
