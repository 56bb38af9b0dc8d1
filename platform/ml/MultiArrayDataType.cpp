/*
 * Maps the five multi-array element types to their names and raw codes, each lookup a linear
 * search over one table, and derives element sizes from the codes.
 */
#include "platform/ml/MultiArrayDataType.h"

#include <array>
#include <utility>

namespace platform::ml {

namespace {

// The one table every lookup shares. A type missing here has no name and cannot be found from a
// raw value or a name.
constexpr std::array<std::pair<MultiArrayDataType, const char*>, 5> kTypes = {{
    {MultiArrayDataType::float16, "float16"},
    {MultiArrayDataType::float32, "float32"},
    {MultiArrayDataType::float64, "float64"},
    {MultiArrayDataType::int8, "int8"},
    {MultiArrayDataType::int32, "int32"},
}};

}  // namespace

std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(int64_t value) {
    for (const auto& [type, name] : kTypes) {
        if (rawValue(type) == value) return type;
    }
    return std::nullopt;
}

// A width of 16 bits yields 2 bytes; the division truncates any width that is not a whole number
// of bytes.
size_t elementSizeBytes(MultiArrayDataType type) {
    // The low bits of the code are the width in bits.
    return static_cast<size_t>(rawValue(type) & 0xFFFF) / 8;
}

const char* dataTypeName(MultiArrayDataType type) {
    for (const auto& [candidate, name] : kTypes) {
        if (candidate == type) return name;
    }
    // Returned for an enumerator value that is not in the table.
    return "unknown";
}

std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name) {
    for (const auto& [type, candidate] : kTypes) {
        // Names must match exactly, including case, so "Float32" is not recognised.
        if (name == candidate) return type;
    }
    return std::nullopt;
}

}  // namespace platform::ml
