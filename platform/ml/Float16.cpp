#include "platform/ml/Float16.h"

namespace platform::ml {

uint16_t float16BitsFromFloat(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;

    if (magnitude >= 0x7F800000u) {
        if (magnitude == 0x7F800000u) return sign | 0x7C00u;
        // NaN: keep the top ten payload bits and set the quiet bit so it cannot become infinity.
        return static_cast<uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x03FFu));
    }
    // From 65520 upward the nearest-even result is infinity (65504 is the largest half).
    if (magnitude >= 0x477FF000u) return sign | 0x7C00u;

    if (magnitude < 0x38800000u) {
        // Below the smallest normal half: the result is a subnormal count of 2^-24 units.
        const uint32_t exponent = magnitude >> 23;
        if (exponent < 102) return sign;  // below 2^-25, rounds to zero
        const uint32_t mantissa = (magnitude & 0x007FFFFFu) | 0x00800000u;
        const uint32_t shift = 126 - exponent;  // 14 ... 24
        uint32_t result = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<uint16_t>(sign | result);
    }

    // Normal: rebias the exponent (127 -> 15) and round away the 13 low mantissa bits. A carry
    // into the exponent is the correct result (it cannot reach infinity, checked above).
    uint32_t result = (magnitude - 0x38000000u) >> 13;
    const uint32_t remainder = magnitude & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
}

float floatFromFloat16Bits(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1Fu;
    const uint32_t mantissa = bits & 0x03FFu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa × 2^-24 is exact in binary32.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
    }
    if (exponent == 0x1F) {
        // Infinity, or NaN with its payload kept and (as IEEE conversions do) made quiet.
        const uint32_t quiet = mantissa != 0 ? 0x00400000u : 0u;
        return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

void convertFloatToFloat16(const float* source, Float16* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = toFloat16(source[i]);
}

void convertFloat16ToFloat(const Float16* source, float* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = toFloat(source[i]);
}

}  // namespace platform::ml
