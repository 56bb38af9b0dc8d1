#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

// The sample type of linear PCM.
enum class CommonFormat { float32, float64, int16, int32 };

size_t bytesPerSample(CommonFormat format);

// A linear PCM format: rate, channels, sample type and layout (interleaved: one buffer of frames;
// not interleaved: one buffer per channel). Always valid once made.
class AudioFormat {
public:
    // Accepts a positive finite rate below 2^32 and 1 to `maxChannelCount` channels; nullopt
    // otherwise, as the platform refuses such formats.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, uint32_t channelCount,
                                           bool isInterleaved);
    // 32-bit float, not interleaved: the processing format of files and converters.
    static std::optional<AudioFormat> standard(double sampleRate, uint32_t channelCount);

    static constexpr uint32_t maxChannelCount = 64;

    double sampleRate() const noexcept { return sampleRate_; }
    uint32_t channelCount() const noexcept { return channelCount_; }
    CommonFormat commonFormat() const noexcept { return commonFormat_; }
    bool isInterleaved() const noexcept { return isInterleaved_; }
    // Bytes of one frame of all channels.
    size_t bytesPerFrame() const noexcept;

    // One line for messages: "2 ch, 44100 Hz, Int16, interleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, uint32_t channelCount, bool isInterleaved)
        : sampleRate_(sampleRate),
          channelCount_(channelCount),
          commonFormat_(commonFormat),
          isInterleaved_(isInterleaved) {}

    double sampleRate_;
    uint32_t channelCount_;
    CommonFormat commonFormat_;
    bool isInterleaved_;
};

}  // namespace platform::audio
