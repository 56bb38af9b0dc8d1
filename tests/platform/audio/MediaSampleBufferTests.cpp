/*
 * Tests MediaSampleBuffer copying planar 16-bit frames into a PCMBuffer, with its status codes for
 * bad ranges and too-small destinations. Also tests which stream descriptions makeFormat turns
 * into formats.
 */
#include "platform/audio/MediaSampleBuffer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace platform::audio {
namespace {

// Native-endian bytes of the 16-bit values, two bytes per sample.
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(MediaSampleBufferTest, CopiesPlanesAndReportsBadRanges) {
    // Two planes of three 16-bit samples.
    const StreamDescription description{8000, 2, 16, false, true};
    const MediaSampleBuffer sampleBuffer(MediaSampleBuffer::FormatDescription{description}, 3,
                                         bytesOf({1, 2, 3, -1, -2, -3}));
    const auto format = makeFormat(description);
    ASSERT_TRUE(format);
    auto destination = *PCMBuffer::make(*format, 2);
    // Copying 2 frames from frame 1 takes samples 1 and 2 of each plane, so the destination holds
    // 2, 3 then -2, -3.
    ASSERT_EQ(sampleBuffer.copyPCMData(1, 2, destination), MediaSampleBuffer::copyStatusOK);
    int16_t copied[4];
    std::memcpy(copied, destination.bytes(), sizeof copied);
    EXPECT_EQ(std::vector<int16_t>(copied, copied + 4), (std::vector<int16_t>{2, 3, -2, -3}));

    // Frames 2 and 3 run past the 3 frames held.
    EXPECT_EQ(sampleBuffer.copyPCMData(2, 2, destination), MediaSampleBuffer::copyStatusInvalidRange);
    auto small = *PCMBuffer::make(*format, 1);
    EXPECT_EQ(sampleBuffer.copyPCMData(0, 2, small), MediaSampleBuffer::copyStatusInvalidDestination);
    const MediaSampleBuffer shortData(MediaSampleBuffer::FormatDescription{description}, 3, bytesOf({1, 2}));
    // Two samples cannot fill the 3 frames × 2 channels the buffer claims, so even a copy of frame
    // 0 is out of range.
    EXPECT_EQ(shortData.copyPCMData(0, 1, destination), MediaSampleBuffer::copyStatusInvalidRange);
}

TEST(MediaSampleBufferTest, OnlyLinearPCMDescriptionsMakeFormats) {
    EXPECT_FALSE(makeFormat({16000, 1, 24, false, false}));  // 24-bit packed
    EXPECT_FALSE(makeFormat({0, 1, 32, true, false}));
    EXPECT_FALSE(makeFormat({16000, 0, 32, true, false}));
    EXPECT_EQ(makeFormat({48000, 2, 32, true, false}), AudioFormat::make(CommonFormat::float32, 48000, 2, true));
}

}  // namespace
}  // namespace platform::audio
