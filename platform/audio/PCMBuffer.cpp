/*
 * Holds PCM frames in one AudioFormat and reads them back as float. make sizes the storage from
 * the format. floatChannel and floatChannelData give views into 32-bit float storage.
 * copyInterleavedFloat converts any of the four sample types to interleaved floats through
 * copyFrames and sampleAsFloat.
 */
#include "platform/audio/PCMBuffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace platform::audio {

namespace {

template <typename Sample>
float sampleAsFloat(const std::byte* address) {
    Sample value;
    std::memcpy(&value, address, sizeof value);
    if constexpr (std::is_same_v<Sample, int16_t>) {
        // Integers are scaled by 1/2^15 or 1/2^31, so int16 -32768 becomes -1.0 and 32767 about
        // 0.99997, keeping results in [-1, 1).
        return static_cast<float>(value) * (1.0f / 32768.0f);
    } else if constexpr (std::is_same_v<Sample, int32_t>) {
        // The product is taken in double so the value is rounded only once, on the final narrowing
        // to float.
        return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
    } else {
        return static_cast<float>(value);
    }
}

template <typename Sample>
void copyFrames(const PCMBuffer& buffer, uint32_t startFrame, uint32_t frameCount, float* out) {
    const AudioFormat& format = buffer.format();
    const size_t channels = format.channelCount();
    const size_t sampleBytes = sizeof(Sample);
    const std::byte* base = buffer.bytes();
    if (format.isInterleaved()) {
        const std::byte* source = base + static_cast<size_t>(startFrame) * channels * sampleBytes;
        const size_t count = static_cast<size_t>(frameCount) * channels;
        for (size_t i = 0; i < count; ++i) out[i] = sampleAsFloat<Sample>(source + i * sampleBytes);
        return;
    }
    for (size_t c = 0; c < channels; ++c) {
        // Planes sit frameCapacity samples apart, not frameLength apart; each channel's samples go
        // to every channels-th slot of out.
        const std::byte* plane = base + (c * buffer.frameCapacity() + startFrame) * sampleBytes;
        for (size_t f = 0; f < frameCount; ++f) out[f * channels + c] = sampleAsFloat<Sample>(plane + f * sampleBytes);
    }
}

}  // namespace

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    const size_t frameBytes = format.bytesPerFrame();
    // Refuses a capacity whose byte size would overflow size_t before the vector is sized.
    if (frameCapacity > std::numeric_limits<size_t>::max() / frameBytes) return std::nullopt;
    try {
        return PCMBuffer(format, frameCapacity, std::vector<std::byte>(frameBytes * frameCapacity));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

void PCMBuffer::setFrameLength(uint32_t frameLength) {
    if (frameLength > frameCapacity_) throw std::out_of_range("PCM buffer frame length beyond its capacity");
    frameLength_ = frameLength;
}

std::optional<PCMBuffer::FloatChannel> PCMBuffer::floatChannel(uint32_t channel) {
    if (format_.commonFormat() != CommonFormat::float32 || channel >= format_.channelCount()) return std::nullopt;
    auto* samples = reinterpret_cast<float*>(storage_.data());
    // Interleaved: channel c starts c floats into the first frame and steps a whole frame. Planar:
    // it starts c planes in and steps one float.
    if (format_.isInterleaved()) return FloatChannel{samples + channel, format_.channelCount()};
    return FloatChannel{samples + static_cast<size_t>(channel) * frameCapacity_, 1};
}

std::optional<PCMBuffer::FloatChannel> PCMBuffer::floatChannel(uint32_t channel) const {
    return const_cast<PCMBuffer*>(this)->floatChannel(channel);
}

float* PCMBuffer::floatChannelData(uint32_t channel) {
    // An interleaved channel is not contiguous, so there is no plane to return, even for float32.
    if (format_.isInterleaved()) return nullptr;
    const auto view = floatChannel(channel);
    return view ? view->data : nullptr;
}

const float* PCMBuffer::floatChannelData(uint32_t channel) const {
    return const_cast<PCMBuffer*>(this)->floatChannelData(channel);
}

void PCMBuffer::copyInterleavedFloat(uint32_t startFrame, uint32_t frameCount, float* out) const {
    // The check takes two steps so startFrame + frameCount cannot wrap: with frameLength 100,
    // start 90 and count 20, the test 20 > 10 throws.
    if (startFrame > frameLength_ || frameCount > frameLength_ - startFrame) {
        throw std::out_of_range("PCM buffer frame range beyond its length");
    }
    switch (format_.commonFormat()) {
        case CommonFormat::float32: copyFrames<float>(*this, startFrame, frameCount, out); break;
        case CommonFormat::float64: copyFrames<double>(*this, startFrame, frameCount, out); break;
        case CommonFormat::int16: copyFrames<int16_t>(*this, startFrame, frameCount, out); break;
        case CommonFormat::int32: copyFrames<int32_t>(*this, startFrame, frameCount, out); break;
    }
}

}  // namespace platform::audio
