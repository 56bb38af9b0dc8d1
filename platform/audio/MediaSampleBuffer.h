#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// The basic description of linear PCM a media sample buffer carries.
struct StreamDescription {
    double sampleRate = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    bool isNonInterleaved = false;
};

// The PCM format a stream description names: 16- or 32-bit integers, 32- or 64-bit floats, within
// AudioFormat's limits; nullopt for anything else.
std::optional<AudioFormat> makeFormat(const StreamDescription& description);

// A timed block of captured audio as a media pipeline hands it over: an optional format
// description, a sample (frame) count and the raw PCM bytes, laid out as the description says
// (interleaved frames, or one plane of `sampleCount` samples per channel).
class MediaSampleBuffer {
public:
    struct FormatDescription {
        std::optional<StreamDescription> streamDescription;
    };

    static constexpr int32_t copyStatusOK = 0;
    // The requested range lies outside the sample buffer or its data are too short.
    static constexpr int32_t copyStatusInvalidRange = -12731;
    // The destination's format or capacity does not fit the copy.
    static constexpr int32_t copyStatusInvalidDestination = -12737;

    MediaSampleBuffer(std::optional<FormatDescription> formatDescription, int64_t sampleCount,
                      std::vector<uint8_t> data)
        : formatDescription_(std::move(formatDescription)), sampleCount_(sampleCount), data_(std::move(data)) {}

    // Null when the buffer has none. Valid while the sample buffer lives.
    const FormatDescription* formatDescription() const noexcept {
        return formatDescription_ ? &*formatDescription_ : nullptr;
    }
    int64_t numSamples() const noexcept { return sampleCount_; }
    const std::vector<uint8_t>& data() const noexcept { return data_; }

    // Copies frames [offset, offset + frameCount) into the destination from its frame 0, in the
    // destination's layout (which must be the described format). Returns copyStatusOK or a
    // non-zero status; the destination's frame length is left to the caller.
    int32_t copyPCMData(int64_t offset, int64_t frameCount, PCMBuffer& destination) const;

private:
    std::optional<FormatDescription> formatDescription_;
    int64_t sampleCount_;
    std::vector<uint8_t> data_;
};

}  // namespace platform::audio
