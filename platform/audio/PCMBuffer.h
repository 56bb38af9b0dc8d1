#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.h"

namespace platform::audio {

// A block of PCM audio in one format: storage for `frameCapacity` frames of which the first
// `frameLength` are valid. Not interleaved: one plane of frameCapacity samples per channel, one
// after the other; interleaved: frames of all channels one after the other.
class PCMBuffer {
public:
    // nullopt when the storage cannot be allocated or its size does not fit memory.
    static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const noexcept { return format_; }
    uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    uint32_t frameLength() const noexcept { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(uint32_t frameLength);

    // One channel of 32-bit float samples: sample i is data[i * stride]. Valid while the buffer
    // lives and is not moved.
    struct FloatChannel {
        float* data;
        size_t stride;
    };
    // Present for 32-bit float formats in either layout and a channel below the channel count.
    std::optional<FloatChannel> floatChannel(uint32_t channel);
    std::optional<FloatChannel> floatChannel(uint32_t channel) const;
    // The contiguous plane of a channel of a non-interleaved 32-bit float buffer; null otherwise.
    float* floatChannelData(uint32_t channel);
    const float* floatChannelData(uint32_t channel) const;

    // The raw storage in the layout above, frameCapacity frames large.
    std::byte* bytes() noexcept { return storage_.data(); }
    const std::byte* bytes() const noexcept { return storage_.data(); }
    size_t sizeBytes() const noexcept { return storage_.size(); }

    // Frames [startFrame, startFrame + frameCount) of every channel as interleaved 32-bit floats,
    // integers scaled to [-1, 1). The range must lie within frameLength (std::out_of_range).
    void copyInterleavedFloat(uint32_t startFrame, uint32_t frameCount, float* out) const;

private:
    PCMBuffer(const AudioFormat& format, uint32_t frameCapacity, std::vector<std::byte> storage)
        : format_(format), frameCapacity_(frameCapacity), storage_(std::move(storage)) {}

    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    std::vector<std::byte> storage_;
};

}  // namespace platform::audio
