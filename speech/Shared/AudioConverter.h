#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioFormatConverter.h"
#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverterError.h"

namespace platform::audio {
class SampleRateConverter;
}

namespace tessaro {

// Turns any audio the caller has (a file, a PCM buffer, a media sample buffer, samples at some
// rate) into 32-bit float samples of channel 0 of its target format, 16000 Hz mono unless built
// otherwise. Mixing to mono is the mean of the channels. Holds nothing a call changes: every call
// builds its own converter and buffers, so any thread may call at any time.
class AudioConverter final {
public:
    // Target: 32-bit float, 1 channel, not interleaved, at the given rate. Throws
    // AudioConverterError::failedToCreateConverter for a rate that is not positive and finite.
    explicit AudioConverter(double sampleRate, bool debug = false);
    // Target: the given format (32-bit float, else failedToCreateConverter), or 16000 Hz mono float.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);

    const platform::audio::AudioFormat& targetFormat() const noexcept { return targetFormat_; }

    // Reads the whole file in bounded blocks through one converter that mixes to mono and resamples
    // to the target rate. Opening and reading errors pass through as
    // platform::foundation::PlatformException; a rate no audio file has (outside
    // AudioFile::isPlausibleSampleRate) is conversionFailed naming it, before anything is read.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // A buffer in the target format is copied; any other goes through the converter.
    std::vector<float> resampleBuffer(const platform::audio::PCMBuffer& buffer) const;
    // Mono samples at `sourceSampleRate` to the target rate (returned unchanged at that rate).
    std::vector<float> resample(const std::vector<float>& samples, double sourceSampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::audio::MediaSampleBuffer& sampleBuffer) const;
    // The sample buffer's audio as a PCM buffer of its own format.
    platform::audio::PCMBuffer extractAVAudioPCMBuffer(const platform::audio::MediaSampleBuffer& sampleBuffer) const;

private:
    bool isTargetFormat(const platform::audio::AudioFormat& format) const;
    std::vector<float> convertBuffer(const platform::audio::PCMBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;
    std::vector<float> linearResample(const platform::audio::PCMBuffer& buffer,
                                      const platform::audio::AudioFormat& format) const;
    // Runs the converter until the end of its input, collecting channel 0 into one array reserved
    // for `reservedFrames`.
    std::vector<float> drain(platform::audio::SampleRateConverter& converter,
                             const platform::audio::AudioFormatConverter::InputBlock& input,
                             size_t reservedFrames) const;
    // Mono samples streamed through one converter.
    std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double sourceSampleRate,
                                           double targetSampleRate) const;

    AppLogger logger_;
    platform::audio::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace tessaro
