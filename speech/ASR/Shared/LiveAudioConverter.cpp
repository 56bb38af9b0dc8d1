#include "speech/ASR/Shared/LiveAudioConverter.h"

#include <utility>

#include "platform/audio/PCMBuffer.h"
#include "platform/audio/SampleRateConverter.h"
#include "speech/Shared/AudioConverterError.h"

namespace tessaro {

namespace {

using platform::audio::AudioFormatConverter;
using platform::audio::PCMBuffer;
using platform::audio::SampleRateConverter;

// Output frames taken from the converter in one step.
constexpr uint32_t liveOutputFrames = 16384;

}  // namespace

struct LiveAudioConverter::Stream {
    std::unique_ptr<SampleRateConverter> converter;
    PCMBuffer output;

    // Runs the converter until it wants more input than `input` (or, when the stream ends, until
    // its tail is out), appending channel 0 of what it gives.
    void pull(const PCMBuffer* input, bool isEnding, std::vector<float>& samples) {
        bool isHandedOver = input == nullptr;
        const AudioFormatConverter::InputBlock block = [&](uint32_t, AudioFormatConverter::InputStatus& status) {
            if (!isHandedOver) {
                isHandedOver = true;
                status = AudioFormatConverter::InputStatus::haveData;
                return input;
            }
            status = isEnding ? AudioFormatConverter::InputStatus::endOfStream
                              : AudioFormatConverter::InputStatus::noDataNow;
            return static_cast<const PCMBuffer*>(nullptr);
        };
        for (;;) {
            std::exception_ptr error;
            const auto status = converter->convert(output, error, block);
            if (status == AudioFormatConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
            const float* data = output.floatChannelData(0);
            samples.insert(samples.end(), data, data + output.frameLength());
            // A full output buffer may leave more to take.
            if (status != AudioFormatConverter::OutputStatus::haveData) return;
        }
    }
};

LiveAudioConverter::LiveAudioConverter(double targetSampleRate)
    : passThrough_(targetSampleRate), targetFormat_(passThrough_.targetFormat()) {}

LiveAudioConverter::~LiveAudioConverter() = default;

void LiveAudioConverter::convert(const PCMBuffer& buffer, std::vector<float>& samples) {
    // An empty buffer says nothing about the stream, not even that its format changed.
    if (buffer.frameLength() == 0) return;
    std::vector<float> converted;
    const bool isSameStream = stream_ && stream_->converter->inputFormat() == buffer.format();
    if (!isSameStream) {
        // The new converter is made before the old one's tail is flushed, so a format that cannot
        // be converted leaves the stream as it was.
        std::unique_ptr<Stream> next;
        if (!(buffer.format() == targetFormat_)) {
            auto converter =
                SampleRateConverter::make(buffer.format(), targetFormat_, SampleRateConverter::Quality::veryHigh);
            auto output = PCMBuffer::make(targetFormat_, liveOutputFrames);
            if (!converter) throw AudioConverterError::failedToCreateConverter();
            if (!output) throw AudioConverterError::failedToCreateBuffer();
            next = std::make_unique<Stream>(Stream{std::move(converter), std::move(*output)});
        }
        flush(converted);
        stream_ = std::move(next);
    }
    if (stream_) {
        try {
            stream_->pull(&buffer, false, converted);
        } catch (...) {
            stream_.reset();
            throw;
        }
    } else {
        const std::vector<float> copied = passThrough_.resampleBuffer(buffer);
        converted.insert(converted.end(), copied.begin(), copied.end());
    }
    samples.insert(samples.end(), converted.begin(), converted.end());
}

void LiveAudioConverter::flush(std::vector<float>& samples) {
    if (!stream_) return;
    // Gone whatever happens: a drained converter takes no more input.
    std::unique_ptr<Stream> ending = std::move(stream_);
    ending->pull(nullptr, true, samples);
}

void LiveAudioConverter::reset() { stream_.reset(); }

}  // namespace tessaro
