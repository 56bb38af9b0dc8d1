/*
 * Copies linear PCM frames from a media sample buffer into a PCMBuffer. makeFormat maps the
 * buffer's stream description to an AudioFormat, which must equal the destination's format.
 * copyPCMData then checks the range, the capacity and the data length. It copies either one
 * contiguous interleaved run or one run per channel plane, and reports every failure only as a
 * status code.
 */
#include "platform/audio/MediaSampleBuffer.h"

#include <cstring>

namespace platform::audio {

std::optional<AudioFormat> makeFormat(const StreamDescription& description) {
    std::optional<CommonFormat> common;
    if (description.isFloat && description.bitsPerChannel == 32) common = CommonFormat::float32;
    if (description.isFloat && description.bitsPerChannel == 64) common = CommonFormat::float64;
    // Only these four width and kind pairs are known; a 24-bit integer or a 16-bit float
    // description leaves common empty and yields nullopt.
    if (!description.isFloat && description.bitsPerChannel == 16) common = CommonFormat::int16;
    if (!description.isFloat && description.bitsPerChannel == 32) common = CommonFormat::int32;
    if (!common) return std::nullopt;
    return AudioFormat::make(*common, description.sampleRate, description.channelsPerFrame,
                             !description.isNonInterleaved);
}

int32_t MediaSampleBuffer::copyPCMData(int64_t offset, int64_t frameCount, PCMBuffer& destination) const {
    if (!formatDescription_ || !formatDescription_->streamDescription) return copyStatusInvalidDestination;
    const auto format = makeFormat(*formatDescription_->streamDescription);
    if (!format || !(*format == destination.format())) return copyStatusInvalidDestination;
    // The check is written as a subtraction so offset + frameCount cannot overflow: with 480
    // samples, offset 400 and 100 frames, 100 > 80 fails.
    if (offset < 0 || frameCount < 0 || offset > sampleCount_ || frameCount > sampleCount_ - offset) {
        return copyStatusInvalidRange;
    }
    if (frameCount > static_cast<int64_t>(destination.frameCapacity())) return copyStatusInvalidDestination;

    const auto frameBytes = format->bytesPerFrame();
    // The data must hold every described sample, whatever part is copied.
    if (static_cast<uint64_t>(sampleCount_) > data_.size() / frameBytes) return copyStatusInvalidRange;
    if (frameCount == 0) return copyStatusOK;
    const auto start = static_cast<size_t>(offset);
    const auto count = static_cast<size_t>(frameCount);
    if (format->isInterleaved()) {
        std::memcpy(destination.bytes(), data_.data() + start * frameBytes, count * frameBytes);
        return copyStatusOK;
    }
    const size_t sampleBytes = bytesPerSample(format->commonFormat());
    // Source planes are sampleCount samples apart and destination planes frameCapacity apart. For
    // stereo int16 with 480 samples into a 1024-frame buffer, channel 1 is copied from byte 960 to
    // byte 2048.
    const size_t sourcePlane = static_cast<size_t>(sampleCount_) * sampleBytes;
    const size_t destinationPlane = static_cast<size_t>(destination.frameCapacity()) * sampleBytes;
    for (size_t c = 0; c < format->channelCount(); ++c) {
        std::memcpy(destination.bytes() + c * destinationPlane, data_.data() + c * sourcePlane + start * sampleBytes,
                    count * sampleBytes);
    }
    return copyStatusOK;
}

}  // namespace platform::audio
