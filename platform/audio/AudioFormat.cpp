/*
 * Validates and describes linear PCM formats. make() checks the rate and channel limits before the
 * private constructor runs, so every AudioFormat held elsewhere has already passed them.
 * standard() fixes the float32, deinterleaved layout, and bytesPerFrame() and description() derive
 * their results from the stored fields alone.
 */
#include "platform/audio/AudioFormat.h"

#include <cmath>

#include "platform/foundation/TextFormat.h"

namespace platform::audio {

// Sizes per sample of each CommonFormat; the trailing return covers values outside the enumeration
// that the switch does not name.
size_t bytesPerSample(CommonFormat format) {
    switch (format) {
        case CommonFormat::float32: return 4;
        case CommonFormat::float64: return 8;
        case CommonFormat::int16: return 2;
        case CommonFormat::int32: return 4;
    }
    return 4;
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, uint32_t channelCount,
                                             bool isInterleaved) {
    // Rates are stored in 32-bit fields by every file format we read or write.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate >= 4294967296.0) return std::nullopt;
    // Zero channels, or more than maxChannelCount (64), is refused; for example, 65 channels gives
    // nullopt.
    if (channelCount == 0 || channelCount > maxChannelCount) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, isInterleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channelCount) {
    return make(CommonFormat::float32, sampleRate, channelCount, false);
}

// For example, int16 with 2 channels gives 2 × 2 = 4 bytes, and float64 with 6 channels gives 48.
// The layout flag plays no part, so a deinterleaved format counts one sample from each channel
// buffer.
size_t AudioFormat::bytesPerFrame() const noexcept { return bytesPerSample(commonFormat_) * channelCount_; }

std::string AudioFormat::description() const {
    const char* sampleType = "Float32";
    switch (commonFormat_) {
        case CommonFormat::float32: sampleType = "Float32"; break;
        case CommonFormat::float64: sampleType = "Float64"; break;
        case CommonFormat::int16: sampleType = "Int16"; break;
        case CommonFormat::int32: sampleType = "Int32"; break;
    }
    // Whole rates print without decimals, so 44100.0 gives "44100"; a fractional rate is replaced
    // by foundation::describe's text, whose form is set there.
    std::string rate = foundation::formatC("%.0f", sampleRate_);
    if (sampleRate_ != std::floor(sampleRate_)) rate = foundation::describe(sampleRate_);
    return std::to_string(channelCount_) + " ch, " + rate + " Hz, " + sampleType + ", " +
           (isInterleaved_ ? "interleaved" : "deinterleaved");
}

}  // namespace platform::audio
