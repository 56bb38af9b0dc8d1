#pragma once

#include <exception>
#include <memory>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioFormatConverter.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// Converts PCM from one format to another: sample type, layout, channels and rate. Channels:
// equal counts pass through, several to one is the mean of the channels, one to several repeats
// it. Equal rates are converted exactly (no filter); other rates go through a band-limited
// resampler whose delay is compensated, so n input frames give about n * outputRate / inputRate
// output frames once the stream is drained. One instance serves one stream on one thread at a time.
class SampleRateConverter final : public AudioFormatConverter {
public:
    enum class Quality {
        high,      // the default recipe
        veryHigh,  // the highest-quality recipe, for offline work
    };

    // Null when the formats cannot be converted (output not 32-bit float, or channel counts that
    // follow none of the rules above).
    static std::unique_ptr<SampleRateConverter> make(const AudioFormat& inputFormat, const AudioFormat& outputFormat,
                                                     Quality quality = Quality::high);
    ~SampleRateConverter() override;
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    const AudioFormat& inputFormat() const noexcept override { return inputFormat_; }
    const AudioFormat& outputFormat() const noexcept override { return outputFormat_; }
    // A buffer of another format on either side is an error, as is a failure of the resampler.
    OutputStatus convert(PCMBuffer& output, std::exception_ptr& error, const InputBlock& input) override;

private:
    struct Impl;
    SampleRateConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, std::unique_ptr<Impl> impl);

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
