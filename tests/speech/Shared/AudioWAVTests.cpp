/*
 * Tests AudioWAV::data, which turns float samples and a sample rate into WAV bytes with a fixed
 * 44-byte header followed by two bytes per sample. The samples are scaled by their peak and
 * limited to ±32767. The tests compare the empty-input header byte for byte, check the size fields
 * and sample scaling, derive the byte rate and reject rates that cannot be stored.
 */
#include "speech/Shared/AudioWAV.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AudioConverterError.h"

namespace tessaro {
namespace {

// Reads a little-endian 32-bit value; the top byte is widened first so that shifting it by 24
// stays unsigned.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
    // Samples start after the 44-byte header, two little-endian bytes each.
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
    }
    return samples;
}

TEST(AudioWAVTest, HeaderOfNoSamples) {
    // No samples give the bare header with a data size of 0.
    const auto bytes = AudioWAV::data({}, 16000);
    // The canonical 44-byte header, little-endian, written out by hand.
    const std::vector<uint8_t> expected = {
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
}

TEST(AudioWAVTest, SamplesAreNormalizedByThePeak) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> samples;
        std::vector<int16_t> expected;
    };
    // Values are scaled by 32767 over the peak and truncated: -0.25 / 0.5 × 32767 = -16383.5 gives
    // -16383, and 1 / 2 × 32767 = 16383.5 gives 16383.
    const Case cases[] = {
        {{0.5f, -0.25f}, {32767, -16383}},                 // divided by the peak 0.5
        {{0.0f, 0.0f, 0.0f}, {0, 0, 0}},                   // silence stays silence
        {{2.0f, -2.0f, 1.0f}, {32767, -32767, 16383}},     // never beyond +-32767
        {{nan, 0.5f}, {32767, 32767}},                     // NaN becomes the maximum
    };
    for (const auto& c : cases) {
        const auto bytes = AudioWAV::data(c.samples, 22050);
        // The size at offset 4 is 36 plus the data bytes; the data size at offset 40 is two bytes
        // per sample.
        EXPECT_EQ(u32At(bytes, 4), 36 + 2 * c.samples.size());
        EXPECT_EQ(u32At(bytes, 40), 2 * c.samples.size());
        EXPECT_EQ(samplesOf(bytes), c.expected);
    }
}

TEST(AudioWAVTest, RatesInTheHeader) {
    const auto bytes = AudioWAV::data({0.1f}, 24000);
    EXPECT_EQ(u32At(bytes, 24), 24000u);
    // The byte rate at offset 28 is twice the rate at offset 24.
    EXPECT_EQ(u32At(bytes, 28), 48000u);
    // The byte rate is formed before truncation.
    const auto fractional = AudioWAV::data({0.1f}, 22050.5);
    EXPECT_EQ(u32At(fractional, 24), 22050u);
    // 22050.5 × 2 = 44101, while the rate field alone truncates to 22050.
    EXPECT_EQ(u32At(fractional, 28), 44101u);

    // Negative, NaN and infinite rates, and 4294967296 (one past the 32-bit unsigned maximum), all
    // throw.
    for (const double rate : {-1.0, double(NAN), double(INFINITY), 4294967296.0}) {
        EXPECT_THROW(AudioWAV::data({0.1f}, rate), AudioConverterError) << rate;
    }
}

}  // namespace
}  // namespace tessaro
