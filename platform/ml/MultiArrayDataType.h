#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {

// Element types of a multi-array. The values are the numeric codes the original runtime uses
// (flag bits with the element width in bits), because error texts print them and one family
// keys a pool by them.
enum class MultiArrayDataType : int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int8 = 0x20000 | 8,
    int32 = 0x20000 | 32,
};

// The numeric code (65568 for float32).
constexpr int32_t rawValue(MultiArrayDataType type) { return static_cast<int32_t>(type); }
std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(int64_t rawValue);

// Bytes per element: 2, 4, 8, 1, 4.
size_t elementSizeBytes(MultiArrayDataType type);

// "float16", "float32", "float64", "int8", "int32": the names bundle manifests use.
const char* dataTypeName(MultiArrayDataType type);
std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name);

}  // namespace platform::ml
