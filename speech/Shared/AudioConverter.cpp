#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/audio/AudioFile.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/TextFormat.h"

namespace tessaro {

namespace {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::audio::SampleRateConverter;
using platform::foundation::describe;

constexpr uint32_t drainPassFrames = 4096;
constexpr uint32_t minFileBlockFrames = 4096;
// A size hint only: a header may claim any length, so the reservation is capped (the read loop
// still takes every frame the file really holds).
constexpr size_t maxReservedFileFrames = size_t{1} << 24;

AudioFormat validTarget(std::optional<AudioFormat> format) {
    if (!format) throw AudioConverterError::failedToCreateConverter();
    if (format->commonFormat() != platform::audio::CommonFormat::float32) {
        throw AudioConverterError::failedToCreateConverter();
    }
    return *format;
}

PCMBuffer makeBuffer(const AudioFormat& format, uint64_t frameCapacity) {
    if (frameCapacity > std::numeric_limits<uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = PCMBuffer::make(format, static_cast<uint32_t>(frameCapacity));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    return std::move(*buffer);
}

AudioFormat monoFloatFormat(double sampleRate) {
    auto format = AudioFormat::standard(sampleRate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

// Hands the whole buffer over at the first request and reports the end of the stream after it.
SampleRateConverter::InputBlock singleDelivery(const PCMBuffer& buffer, bool& wasDelivered) {
    return [&buffer, &wasDelivered](uint32_t, SampleRateConverter::InputStatus& status) -> const PCMBuffer* {
        if (wasDelivered) {
            status = SampleRateConverter::InputStatus::endOfStream;
            return nullptr;
        }
        wasDelivered = true;
        status = SampleRateConverter::InputStatus::haveData;
        return &buffer;
    };
}

void appendChannel0(const PCMBuffer& buffer, std::vector<float>& result) {
    const auto channel = buffer.floatChannel(0);
    if (!channel || buffer.frameLength() == 0) return;
    const size_t frames = buffer.frameLength();
    if (channel->stride == 1) {
        result.insert(result.end(), channel->data, channel->data + frames);
        return;
    }
    for (size_t i = 0; i < frames; ++i) result.push_back(channel->data[i * channel->stride]);
}

}  // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(validTarget(AudioFormat::standard(sampleRate, 1)), debug) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(validTarget(targetFormat ? targetFormat : AudioFormat::standard(16000.0, 1))),
      debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = platform::audio::AudioFile::openForReading(path);
    const AudioFormat& fileFormat = file.processingFormat();
    const double fileRate = fileFormat.sampleRate();
    if (static_cast<uint64_t>(file.length()) > std::numeric_limits<uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const uint32_t blockFrames = std::max(minFileBlockFrames, static_cast<uint32_t>(fileRate));
    PCMBuffer block = makeBuffer(fileFormat, blockFrames);

    std::vector<float> mono;
    mono.reserve(std::min(static_cast<size_t>(file.length()), maxReservedFileFrames));
    while (file.framePosition() < file.length()) {
        const auto framesLeft = static_cast<uint64_t>(file.length() - file.framePosition());
        file.read(block, static_cast<uint32_t>(std::min<uint64_t>(blockFrames, framesLeft)));
        if (block.frameLength() == 0) break;
        const auto blockMono = extractMonoFloat32(block);
        mono.insert(mono.end(), blockMono.begin(), blockMono.end());
    }
    if (mono.empty()) return {};
    if (fileRate == targetFormat_.sampleRate()) return mono;
    return resampleWithAVAudio(mono, fileRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        std::vector<float> result;
        appendChannel0(buffer, result);
        return result;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    if (sourceSampleRate == targetFormat_.sampleRate()) return samples;
    return resampleWithAVAudio(samples, sourceSampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::audio::MediaSampleBuffer& sampleBuffer) const {
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const platform::audio::MediaSampleBuffer& sampleBuffer) const {
    const auto* description = sampleBuffer.formatDescription();
    if (description == nullptr || !description->streamDescription) {
        throw AudioConverterError::sampleBufferFormatMissing();
    }
    const auto format = platform::audio::makeFormat(*description->streamDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const int64_t count = sampleBuffer.numSamples();
    if (count < 0) throw AudioConverterError::failedToCreateBuffer();
    PCMBuffer buffer = makeBuffer(*format, static_cast<uint64_t>(count));
    buffer.setFrameLength(static_cast<uint32_t>(count));
    if (count > 0) {
        const int32_t status = sampleBuffer.copyPCMData(0, count, buffer);
        if (status != platform::audio::MediaSampleBuffer::copyStatusOK) {
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return buffer;
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = SampleRateConverter::make(buffer.format(), format, SampleRateConverter::Quality::veryHigh);
    if (!converter) throw AudioConverterError::failedToCreateConverter();

    const double capacity =
        std::ceil(format.sampleRate() / buffer.format().sampleRate() * static_cast<double>(buffer.frameLength()));
    if (!(capacity <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    std::vector<float> result;
    result.reserve(static_cast<size_t>(capacity));

    bool wasDelivered = false;
    const auto input = singleDelivery(buffer, wasDelivered);
    // The first pass takes what the input should give; drain passes collect the rest until the
    // converter reports the end of the stream.
    PCMBuffer firstPass = makeBuffer(format, static_cast<uint64_t>(capacity));
    std::exception_ptr error;
    auto status = converter->convert(firstPass, error, input);
    if (status == SampleRateConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendChannel0(firstPass, result);
    do {
        PCMBuffer drain = makeBuffer(format, drainPassFrames);
        status = converter->convert(drain, error, input);
        if (status == SampleRateConverter::OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        appendChannel0(drain, result);
        // A converter that neither ends nor produces would spin here for ever.
        if (status != SampleRateConverter::OutputStatus::endOfStream && drain.frameLength() == 0) {
            throw AudioConverterError::conversionFailed(nullptr);
        }
    } while (status != SampleRateConverter::OutputStatus::endOfStream);

    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples \xE2\x86\x92 " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      describe(static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength())));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
    const uint32_t channelCount = buffer.format().channelCount();
    const size_t n = buffer.frameLength();
    for (uint32_t c = 0; c < channelCount; ++c) {
        if (!buffer.floatChannel(c)) throw AudioConverterError::failedToCreateBuffer();
    }
    std::vector<float> mono(n, 0.0f);
    for (uint32_t c = 0; c < channelCount; ++c) {
        const auto channel = *buffer.floatChannel(c);
        for (size_t i = 0; i < n; ++i) mono[i] += channel.data[i * channel.stride];
    }
    const float scale = 1.0f / static_cast<float>(channelCount);
    for (auto& value : mono) value *= scale;

    const double inputRate = buffer.format().sampleRate();
    const double outputRate = format.sampleRate();
    if (inputRate == outputRate) return mono;

    const double ratio = inputRate / outputRate;
    const auto outputCount = static_cast<size_t>(static_cast<double>(n) / ratio);
    std::vector<float> output(outputCount, 0.0f);
    for (size_t i = 0; i < outputCount; ++i) {
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        if (k + 1 < n) {
            output[i] = mono[k] * (1.0f - fraction) + mono[k + 1] * fraction;
        } else if (k + 1 == n) {
            output[i] = mono[n - 1];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels \xE2\x86\x92 mono, " +
                      describe(inputRate) + "Hz \xE2\x86\x92 " + describe(outputRate) + "Hz");
    }
    return output;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PCMBuffer& buffer) const {
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& format = buffer.format();
    std::vector<float> result;
    if (format.channelCount() == 1 && format.commonFormat() == platform::audio::CommonFormat::float32 &&
        !format.isInterleaved()) {
        appendChannel0(buffer, result);
        return result;
    }
    const AudioFormat monoFormat = monoFloatFormat(format.sampleRate());
    auto converter = SampleRateConverter::make(format, monoFormat);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    PCMBuffer output = makeBuffer(monoFormat, buffer.frameCapacity());
    bool wasDelivered = false;
    std::exception_ptr error;
    if (converter->convert(output, error, singleDelivery(buffer, wasDelivered)) ==
        SampleRateConverter::OutputStatus::error) {
        throw AudioConverterError::conversionFailed(error);
    }
    appendChannel0(output, result);
    return result;
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double sourceSampleRate,
                                                       double targetSampleRate) const {
    const AudioFormat sourceFormat = monoFloatFormat(sourceSampleRate);
    PCMBuffer buffer = makeBuffer(sourceFormat, samples.size());
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    buffer.setFrameLength(static_cast<uint32_t>(samples.size()));
    return convertBuffer(buffer, monoFloatFormat(targetSampleRate));
}

}  // namespace tessaro
