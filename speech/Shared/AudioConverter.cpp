/*
 * Converts audio from files, PCM buffers, media sample buffers and float arrays into mono float
 * samples at the target rate. Almost every path ends in drain, which pulls input through a
 * SampleRateConverter and appends channel 0 of each output block to one reserved vector. Buffers
 * with three or more channels take linearResample instead, which averages the channels and
 * interpolates linearly. Input is handed over either whole (singleDelivery) or in blockFrames
 * pieces, so memory follows the result rather than the source. Frame counts are checked against
 * the platform's 32-bit limits before buffers are made.
 */
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/audio/AudioFile.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/MemoryPages.h"

namespace tessaro {

namespace {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::audio::SampleRateConverter;
using platform::foundation::describe;

using InputBlock = SampleRateConverter::InputBlock;
using InputStatus = SampleRateConverter::InputStatus;
using OutputStatus = SampleRateConverter::OutputStatus;

// Frames read, handed over or produced in one step: memory follows the audio, never a rate or a
// length a header claims, and a step's buffers stay in the processor's cache when other
// processes share the core.
constexpr uint32_t blockFrames = 4096;
// Results from this size on are made resident in one go before they are filled.
constexpr size_t populatedBytesMin = size_t{1} << 20;

// A format that could not be built and one that is not float32 both fail as
// failedToCreateConverter.
AudioFormat validTarget(std::optional<AudioFormat> format) {
    if (!format) throw AudioConverterError::failedToCreateConverter();
    if (format->commonFormat() != platform::audio::CommonFormat::float32) {
        throw AudioConverterError::failedToCreateConverter();
    }
    return *format;
}

PCMBuffer makeBuffer(const AudioFormat& format, uint64_t frameCapacity) {
    // PCMBuffer capacities are 32-bit, so a larger request fails here rather than being truncated
    // by the cast.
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
InputBlock singleDelivery(const PCMBuffer& buffer, bool& wasDelivered) {
    // Captures both by reference, so the buffer and the flag must outlive the drain call that
    // invokes this; convertBuffer keeps both on its own stack.
    return [&buffer, &wasDelivered](uint32_t, InputStatus& status) -> const PCMBuffer* {
        if (wasDelivered) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        wasDelivered = true;
        status = InputStatus::haveData;
        return &buffer;
    };
}

// The output frames that `inputFrames` at `inputRate` become at `outputRate`, plus the resampler's
// rounding.
size_t expectedOutputFrames(double inputFrames, double inputRate, double outputRate) {
    // For example, 44100 frames at 44100 Hz converted to 16000 Hz give ceil(16000) + 1 = 16001
    // reserved frames.
    return static_cast<size_t>(std::ceil(inputFrames * outputRate / inputRate)) + 1;
}

void appendChannel0(const PCMBuffer& buffer, std::vector<float>& result) {
    const auto channel = buffer.floatChannel(0);
    // A buffer with no float channel 0, or with no frames, adds nothing.
    if (!channel || buffer.frameLength() == 0) return;
    const size_t frames = buffer.frameLength();
    // Contiguous samples are copied in one insert; otherwise channel 0's frames lie stride floats
    // apart.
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

// Rate, channel count, sample format and interleaving must all match before resampleBuffer copies
// channel 0 directly instead of converting.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = platform::audio::AudioFile::openForReading(path);
    const AudioFormat& fileFormat = file.processingFormat();
    const double fileRate = fileFormat.sampleRate();
    // The header's rate drives both the converter and the reserve estimate, so an implausible
    // value is rejected here.
    if (!platform::audio::AudioFile::isPlausibleSampleRate(fileRate)) {
        throw AudioConverterError::conversionFailed(std::make_exception_ptr(std::invalid_argument(
            "Unsupported sample rate " + describe(fileRate) + " Hz in " + path.string() + " (supported: " +
            describe(platform::audio::AudioFile::minPlausibleSampleRate) + " to " +
            describe(platform::audio::AudioFile::maxPlausibleSampleRate) + " Hz)")));
    }
    // Beyond the platform's 32-bit frame counts, as the file's header states it.
    if (static_cast<uint64_t>(file.length()) > std::numeric_limits<uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    // Mixing to mono and resampling are one converter over the whole file, fed block by block.
    auto converter = SampleRateConverter::make(fileFormat, monoFloatFormat(targetFormat_.sampleRate()),
                                               SampleRateConverter::Quality::veryHigh);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    // One reusable block in the file's own format: each call of input overwrites it with the next
    // read.
    PCMBuffer block = makeBuffer(fileFormat, blockFrames);
    const InputBlock input = [&file, &block](uint32_t, InputStatus& status) -> const PCMBuffer* {
        file.read(block);
        // A read that yields no frames is taken as the end of the file.
        status = block.frameLength() > 0 ? InputStatus::haveData : InputStatus::endOfStream;
        return block.frameLength() > 0 ? &block : nullptr;
    };
    // Without a bounded length, nothing is reserved and the vector grows as output arrives.
    const auto length = file.sizeBoundedLength();
    const size_t reserved =
        length ? expectedOutputFrames(static_cast<double>(*length), fileRate, targetFormat_.sampleRate()) : 0;
    return drain(*converter, input, reserved);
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
    // The rates must be exactly equal to skip conversion; a copy of the input is returned in that
    // case.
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
    // A negative count fails here, before the unsigned cast could turn it into a huge capacity.
    const int64_t count = sampleBuffer.numSamples();
    if (count < 0) throw AudioConverterError::failedToCreateBuffer();
    PCMBuffer buffer = makeBuffer(*format, static_cast<uint64_t>(count));
    // Set even for zero samples, so an empty sample buffer yields an empty PCM buffer without
    // attempting a copy.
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
    // Three or more channels bypass the converter and use linearResample: the mean of the
    // channels, then linear interpolation.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = SampleRateConverter::make(buffer.format(), format, SampleRateConverter::Quality::veryHigh);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    // This is the expected output frame count and only sizes the reserve. For example, 48000
    // frames at 48000 Hz converted to 16000 Hz give 16000.
    const double capacity =
        std::ceil(format.sampleRate() / buffer.format().sampleRate() * static_cast<double>(buffer.frameLength()));
    // Written negated so that a NaN capacity also fails, not only one too large.
    if (!(capacity <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    bool wasDelivered = false;
    return drain(*converter, singleDelivery(buffer, wasDelivered), static_cast<size_t>(capacity));
}

std::vector<float> AudioConverter::drain(SampleRateConverter& converter, const InputBlock& input,
                                         size_t reservedFrames) const {
    uint64_t inputFrames = 0;
    // Wraps the input to count the frames actually delivered; the count is used only for the debug
    // ratio line.
    const InputBlock counted = [&input, &inputFrames](uint32_t wanted, InputStatus& status) -> const PCMBuffer* {
        const PCMBuffer* buffer = input(wanted, status);
        if (status == InputStatus::haveData && buffer != nullptr) inputFrames += buffer->frameLength();
        return buffer;
    };
    std::vector<float> result;
    result.reserve(reservedFrames);
    // A long result would otherwise take one page fault per 4 KiB as it fills, the largest cost
    // after the resampler's own arithmetic.
    if (reservedFrames * sizeof(float) >= populatedBytesMin) {
        // Touches reserved capacity that is not yet part of the vector's size. Appends then write
        // into those pages without reallocating, as long as reservedFrames is not exceeded.
        platform::system::populateForWriting(result.data(), reservedFrames * sizeof(float));
    }
    PCMBuffer output = makeBuffer(converter.outputFormat(), blockFrames);
    std::exception_ptr error;
    // Each convert call fills output with up to blockFrames frames, pulling input through counted
    // as it needs. Frames are appended before the end check, so the final block is kept.
    for (;;) {
        const auto status = converter.convert(output, error, counted);
        if (status == OutputStatus::error) throw AudioConverterError::conversionFailed(error);
        appendChannel0(output, result);
        if (status == OutputStatus::endOfStream) break;
        // A converter that neither ends nor produces would spin here for ever.
        if (output.frameLength() == 0) throw AudioConverterError::conversionFailed(nullptr);
    }
    // Skipped when no input arrived, which also keeps the ratio from dividing by zero.
    if (debug_ && inputFrames > 0) {
        logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples \xE2\x86\x92 " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      describe(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
    const uint32_t channelCount = buffer.format().channelCount();
    const size_t n = buffer.frameLength();
    // Every channel is checked before any is summed, so a missing one fails before any mixing
    // starts.
    for (uint32_t c = 0; c < channelCount; ++c) {
        if (!buffer.floatChannel(c)) throw AudioConverterError::failedToCreateBuffer();
    }
    std::vector<float> mono(n, 0.0f);
    for (uint32_t c = 0; c < channelCount; ++c) {
        const auto channel = *buffer.floatChannel(c);
        for (size_t i = 0; i < n; ++i) mono[i] += channel.data[i * channel.stride];
    }
    // For example, four channels that each hold 0.5 sum to 2.0, and scaling by 0.25 gives back
    // 0.5.
    const float scale = 1.0f / static_cast<float>(channelCount);
    for (auto& value : mono) value *= scale;

    const double inputRate = buffer.format().sampleRate();
    const double outputRate = format.sampleRate();
    if (inputRate == outputRate) return mono;

    const double ratio = inputRate / outputRate;
    // The output count truncates: 100 frames converted from 48000 Hz to 16000 Hz give a ratio of 3
    // and 33 outputs.
    const auto outputCount = static_cast<size_t>(static_cast<double>(n) / ratio);
    std::vector<float> output(outputCount, 0.0f);
    for (size_t i = 0; i < outputCount; ++i) {
        // Output i samples the input at i * ratio. With ratio 1.5 and i = 3, position is 4.5, so k
        // = 4 and fraction 0.5 blend mono[4] and mono[5] equally.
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

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double sourceSampleRate,
                                                       double targetSampleRate) const {
    // A rate the platform rejects fails as failedToCreateSourceFormat, for the target side too.
    const AudioFormat sourceFormat = monoFloatFormat(sourceSampleRate);
    const AudioFormat outputFormat = monoFloatFormat(targetSampleRate);
    if (samples.size() > std::numeric_limits<uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    auto converter = SampleRateConverter::make(sourceFormat, outputFormat, SampleRateConverter::Quality::veryHigh);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    // One converter for the whole array, fed a block at a time.
    PCMBuffer block = makeBuffer(sourceFormat, blockFrames);
    size_t position = 0;
    // position advances by each copied block: 10000 samples give blocks of 4096, 4096 and 1808,
    // then endOfStream.
    const InputBlock input = [&samples, &block, &position](uint32_t, InputStatus& status) -> const PCMBuffer* {
        const size_t count = std::min<size_t>(blockFrames, samples.size() - position);
        if (count == 0) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        std::copy_n(samples.data() + position, count, block.floatChannelData(0));
        block.setFrameLength(static_cast<uint32_t>(count));
        position += count;
        status = InputStatus::haveData;
        return &block;
    };
    return drain(*converter, input,
                 expectedOutputFrames(static_cast<double>(samples.size()), sourceSampleRate, targetSampleRate));
}

}  // namespace tessaro
