/*
 * Assembles NumPy .npy files in memory from three pieces: the shape text and padded header
 * dictionary, the magic and version prefix with the header length, and the element payload.
 * npyArrayBytes chains these pieces into a well-formed array, and writeNpyFile puts the result on
 * disk. Each piece can also be called on its own, so a test can combine arbitrary headers,
 * versions and payloads.
 */
#include "tests/support/tts/NpyWriter.h"

#include <cstring>

#include "platform/ml/Float16.h"
#include "tests/support/Files.h"

namespace tessaro::testing {

namespace {

// Maps each element type to its little-endian descr code; the return after the switch is reached
// only for values outside the enumerators.
const char* npyDescr(NpyElementType type) {
    switch (type) {
        case NpyElementType::float16: return "<f2";
        case NpyElementType::float32: return "<f4";
        case NpyElementType::int32: return "<i4";
    }
    return "<f4";
}

// Copies the value's bytes in host order, which gives little-endian output on a little-endian
// host.
template <typename T>
void appendNpyLittleEndian(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

std::string npyShapeText(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    // A one-element tuple needs a trailing comma: {3} gives "(3,)", while {} gives "()".
    if (shape.size() == 1) text += ",";
    return text + ")";
}

std::string npyHeaderText(std::string_view descr, std::string_view shapeText, bool fortranOrder, uint8_t majorVersion) {
    std::string header = "{'descr': '" + std::string(descr) +
                         "', 'fortran_order': " + (fortranOrder ? "True" : "False") +
                         ", 'shape': " + std::string(shapeText) + ", }";
    // The prefix is the magic (6 bytes), the version (2) and the length field (2 bytes for version
    // 1, 4 bytes otherwise).
    const size_t prefix = majorVersion == 1 ? 10 : 12;
    const size_t total = prefix + header.size() + 1;
    // Pads so that prefix, header and the final newline add up to a multiple of 64. Example:
    // version 1 with a 50-byte dictionary gives 10 + 50 + 1 = 61, so 3 spaces are added to reach
    // 64.
    header.append((64 - total % 64) % 64, ' ');
    return header + "\n";
}

std::vector<uint8_t> npyFileBytes(std::string_view header, std::span<const uint8_t> payload, uint8_t majorVersion,
                                  uint8_t minorVersion) {
    std::vector<uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', majorVersion, minorVersion};
    // Versions 2 and 3 get a four-byte length field; every other version number, including
    // undefined ones, gets two bytes.
    if (majorVersion == 2 || majorVersion == 3) {
        appendNpyLittleEndian(bytes, static_cast<uint32_t>(header.size()));
    } else {
        appendNpyLittleEndian(bytes, static_cast<uint16_t>(header.size()));
    }
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> npyPayload(std::span<const float> values, NpyElementType type) {
    std::vector<uint8_t> bytes;
    if (type == NpyElementType::float32) {
        // Big weight files: one block copy (the host is little-endian, as the reader requires).
        bytes.resize(values.size_bytes());
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
        return bytes;
    }
    // Four bytes per value is enough for both remaining types, because float16 needs only two.
    bytes.reserve(values.size() * 4);
    for (const float value : values) {
        switch (type) {
            case NpyElementType::float16:
                appendNpyLittleEndian(bytes, platform::ml::float16BitsFromFloat(value));
                break;
            case NpyElementType::float32: appendNpyLittleEndian(bytes, value); break;
            // static_cast truncates toward zero, so 2.9 is stored as 2 and -2.9 as -2.
            case NpyElementType::int32: appendNpyLittleEndian(bytes, static_cast<int32_t>(value)); break;
        }
    }
    return bytes;
}

std::vector<uint8_t> npyArrayBytes(const std::vector<int64_t>& shape, std::span<const float> values,
                                   NpyElementType type, uint8_t majorVersion) {
    return npyFileBytes(npyHeaderText(npyDescr(type), npyShapeText(shape), false, majorVersion),
                        npyPayload(values, type), majorVersion);
}

void writeNpyFile(const std::filesystem::path& path, const std::vector<int64_t>& shape, std::span<const float> values,
                  NpyElementType type) {
    const auto bytes = npyArrayBytes(shape, values, type);
    writeFileContents(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaro::testing
