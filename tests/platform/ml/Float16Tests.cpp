#include "platform/ml/Float16.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace platform::ml {
namespace {

bool isHalfNaN(uint16_t bits) { return (bits & 0x7C00u) == 0x7C00u && (bits & 0x03FFu) != 0; }

TEST(Float16Test, EveryHalfPatternRoundTripsThroughFloat) {
    for (uint32_t pattern = 0; pattern <= 0xFFFF; ++pattern) {
        const auto bits = static_cast<uint16_t>(pattern);
        const float widened = floatFromFloat16Bits(bits);
        // The compiler's own conversion is an independent oracle for the widening.
        EXPECT_EQ(std::bit_cast<uint32_t>(widened), std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<_Float16>(bits))))
            << std::hex << pattern;
        if (isHalfNaN(bits)) {
            // NaNs stay NaN with their sign and payload; a signalling NaN comes back quiet.
            EXPECT_EQ(float16BitsFromFloat(widened), bits | 0x0200u) << std::hex << pattern;
        } else {
            ASSERT_EQ(float16BitsFromFloat(widened), bits) << std::hex << pattern;
        }
    }
}

TEST(Float16Test, HalfToFloatIsExactForEveryKindOfValue) {
    // Expected bit patterns worked out from the binary16 and binary32 layouts, without the
    // compiler's conversion.
    const struct {
        uint16_t half;
        uint32_t single;
    } cases[] = {
        {0x0000, 0x00000000},  // +0
        {0x8000, 0x80000000},  // -0 keeps its sign
        {0x0001, 0x33800000},  // 2^-24, the smallest subnormal
        {0x8001, 0xB3800000},  // -2^-24
        {0x03FF, 0x387FC000},  // the largest subnormal, 1023 x 2^-24
        {0x0400, 0x38800000},  // 2^-14, the smallest normal
        {0x3C00, 0x3F800000},  // 1
        {0xC000, 0xC0000000},  // -2
        {0x7BFF, 0x477FE000},  // 65504, the largest half
        {0x7C00, 0x7F800000},  // +infinity
        {0xFC00, 0xFF800000},  // -infinity
        {0x7E00, 0x7FC00000},  // the default quiet NaN
        {0x7E01, 0x7FC02000},  // a quiet NaN keeps its payload
        {0xFE3F, 0xFFC7E000},  // ... and its sign
        {0x7C01, 0x7FC02000},  // a signalling NaN keeps its payload and is made quiet
        {0x7DFF, 0x7FFFE000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(floatFromFloat16Bits(c.half)), c.single) << std::hex << c.half;
    }
}

TEST(Float16Test, FloatToHalfRoundsToNearestEven) {
    struct Case {
        float value;
        uint16_t expected;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {1.0f + 0x1p-11f, 0x3C00},                 // halfway between 1 and 1+2^-10: ties to even (down)
        {1.0f + 3 * 0x1p-11f, 0x3C02},             // halfway between 1+2^-10 and 1+2^-9: ties to even (up)
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},      // just above halfway: up
        {65504.0f, 0x7BFF},                        // largest half
        {65519.99f, 0x7BFF},                       // below the halfway point to infinity
        {65520.0f, 0x7C00},                        // halfway to the next binade: ties to even = infinity
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {0x1p-14f, 0x0400},                        // smallest normal half
        {0x1p-24f, 0x0001},                        // smallest subnormal half
        {0x1p-25f, 0x0000},                        // halfway to the smallest subnormal: ties to even (zero)
        {0x1.000002p-25f, 0x0001},                 // just above: up
        {-0x1p-25f, 0x8000},
        {3 * 0x1p-25f, 0x0002},                    // 1.5 units: ties to even (2)
        {0x1.ffcp-15f, 0x0400},                    // halfway above the largest subnormal: carries into the smallest normal
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float16BitsFromFloat(c.value), c.expected) << c.value;
    }
    EXPECT_TRUE(isHalfNaN(float16BitsFromFloat(std::numeric_limits<float>::quiet_NaN())));
    // A NaN whose payload lies only in the low bits must not turn into infinity.
    EXPECT_TRUE(isHalfNaN(float16BitsFromFloat(std::bit_cast<float>(0x7F800001u))));
}

TEST(Float16Test, FloatToHalfAgreesWithTheCompilerAcrossSampledPatterns) {
    // A prime step visits every exponent and many mantissas of the 2^32 patterns.
    for (uint64_t pattern = 0; pattern <= 0xFFFFFFFFull; pattern += 4099) {
        const float value = std::bit_cast<float>(static_cast<uint32_t>(pattern));
        if (std::isnan(value)) continue;
        ASSERT_EQ(float16BitsFromFloat(value), std::bit_cast<uint16_t>(static_cast<_Float16>(value))) << std::hex << pattern;
    }
}

TEST(Float16Test, PlanarConversionsConvertEveryValue) {
    const float source[] = {0.5f, -1.25f, 1e-8f, 70000.0f};
    Float16 halves[4];
    float back[4];
    convertFloatToFloat16(source, halves, 4);
    convertFloat16ToFloat(halves, back, 4);
    EXPECT_EQ(back[0], 0.5f);
    EXPECT_EQ(back[1], -1.25f);
    EXPECT_EQ(back[2], 0.0f);
    EXPECT_TRUE(std::isinf(back[3]));
}

}  // namespace
}  // namespace platform::ml
