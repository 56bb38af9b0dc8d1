#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::testing {

// Writers of NumPy array files (".npy") for tests: well-formed arrays, and raw pieces (any header
// text, any version) for broken ones.
enum class NpyElementType { float16, float32, int32 };

// The shape as NumPy writes it: "(3,)", "(2, 3)", "()".
std::string npyShapeText(const std::vector<int64_t>& shape);
// A header dictionary as NumPy writes it, padded with spaces and ended by a newline so that the
// prefix (10 bytes for version 1, 12 for versions 2 and 3) plus the header fill whole 64 bytes.
std::string npyHeaderText(std::string_view descr, std::string_view shapeText, bool fortranOrder = false,
                          uint8_t majorVersion = 1);
// Magic, version, header length (2 bytes for version 1, else 4; any other version gets 2),
// header and payload, as given.
std::vector<uint8_t> npyFileBytes(std::string_view header, std::span<const uint8_t> payload, uint8_t majorVersion = 1,
                                  uint8_t minorVersion = 0);
// The values stored as the element type (halves rounded to nearest, integers truncated).
std::vector<uint8_t> npyPayload(std::span<const float> values, NpyElementType type = NpyElementType::float32);
// A complete little-endian file of the array.
std::vector<uint8_t> npyArrayBytes(const std::vector<int64_t>& shape, std::span<const float> values,
                                   NpyElementType type = NpyElementType::float32, uint8_t majorVersion = 1);
// Writes npyArrayBytes to the path, creating missing folders.
void writeNpyFile(const std::filesystem::path& path, const std::vector<int64_t>& shape, std::span<const float> values,
                  NpyElementType type = NpyElementType::float32);

}  // namespace tessaro::testing
