#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// IEEE binary16 storage and exact conversions to and from binary32. The conversions are written
// out bit by bit (round to nearest, ties to even) so results never depend on the compiler or CPU.
namespace platform::ml {

using Float16 = _Float16;

// float -> half bits: rounds to nearest even; overflow gives infinity, NaN stays NaN (quieted,
// the top payload bits kept), signed zeros and subnormals are exact where representable.
uint16_t float16BitsFromFloat(float value);
// half bits -> float: exact for every number; a NaN keeps its sign and payload and comes back quiet.
float floatFromFloat16Bits(uint16_t bits);

inline Float16 toFloat16(float value) { return std::bit_cast<Float16>(float16BitsFromFloat(value)); }
inline float toFloat(Float16 value) { return floatFromFloat16Bits(std::bit_cast<uint16_t>(value)); }

// Planar conversions of count consecutive values.
void convertFloatToFloat16(const float* source, Float16* destination, size_t count);
void convertFloat16ToFloat(const Float16* source, float* destination, size_t count);

}  // namespace platform::ml
