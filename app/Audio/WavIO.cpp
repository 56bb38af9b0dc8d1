/*
 * Reads any decodable audio file into one buffer sized from its length. When the file is already
 * 16 kHz mono it returns the first channel directly; otherwise it converts the whole file in a
 * single drained pass. Writing puts the samples in one mono float buffer. Buffers and converters
 * come only from the Allocators passed in, so each allocation failure becomes its own WavIO code.
 */
#include "app/Audio/WavIO.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/OneBufferConversion.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/PlatformError.h"

namespace morvane::WavIO {

namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioFormatConverter;
using platform::audio::PCMBuffer;
using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

constexpr double wavTargetRate = 16000;

// Wraps a WavIO code and message as a PlatformException.
PlatformException wavError(int code, const char* description) {
    return PlatformException(PlatformError::make(errorDomain, code, description));
}

AudioFormat monoFloatFormat(double sampleRate) {
    const auto format = AudioFormat::standard(sampleRate, 1);
    // Throws std::invalid_argument when the platform offers no mono float format at that rate.
    if (!format) throw std::invalid_argument("no mono float format at " + std::to_string(sampleRate) + " Hz");
    return *format;
}

// Only channel 0 is copied; zero frames or no float data give an empty vector.
std::vector<float> firstChannel(const PCMBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (buffer.frameLength() == 0 || data == nullptr) return {};
    return std::vector<float>(data, data + buffer.frameLength());
}

}  // namespace

// The production pair is PCMBuffer::make and SampleRateConverter::make, passed through unchanged.
Allocators Allocators::standard() {
    return Allocators{
        [](const AudioFormat& format, uint32_t capacity) { return PCMBuffer::make(format, capacity); },
        [](const AudioFormat& from, const AudioFormat& to) -> std::unique_ptr<AudioFormatConverter> {
            return platform::audio::SampleRateConverter::make(from, to);
        },
    };
}

ReadResult read(const std::filesystem::path& path, const Allocators& allocators) {
    auto file = platform::audio::AudioFile::openForReading(path);
    // An empty file returns no samples at the default 16 kHz rate, without allocating anything.
    if (file.length() == 0) return {};
    // The header's length sizes the buffer only when the file is large enough to hold it.
    const auto length = file.sizeBoundedLength();
    if (!length) throw PlatformException(PlatformError::corruptFile(path));
    if (*length > std::numeric_limits<uint32_t>::max()) {
        throw wavError(inputBufferAllocationFailed, "input buffer allocation failed");
    }
    const AudioFormat source = file.processingFormat();
    // At least one frame of capacity is requested, so a zero bounded length still gets a buffer.
    auto input = allocators.makeBuffer(source, std::max<uint32_t>(static_cast<uint32_t>(*length), 1));
    if (!input) throw wavError(inputBufferAllocationFailed, "input buffer allocation failed");
    file.read(*input);
    // A 16 kHz mono source skips conversion entirely.
    if (source.sampleRate() == wavTargetRate && source.channelCount() == 1) return {firstChannel(*input)};

    const AudioFormat target = monoFloatFormat(wavTargetRate);
    auto converter = allocators.makeConverter(source, target);
    if (!converter) throw wavError(converterCreationFailed, "converter creation failed");
    // Sized from the frames actually read plus 16 spare: 44100 frames at 44.1 kHz give 16000 + 16
    // = 16016. A capacity too large for uint32 is treated as a failed output allocation.
    const double capacity = std::floor(wavTargetRate / source.sampleRate() * input->frameLength()) + 16;
    auto output = capacity <= static_cast<double>(std::numeric_limits<uint32_t>::max())
                      ? allocators.makeBuffer(target, static_cast<uint32_t>(capacity))
                      : std::nullopt;
    if (!output) throw wavError(outputBufferAllocationFailed, "output buffer allocation failed");
    std::exception_ptr error;
    // The whole file is one input, so the converter is told it has ended and drains.
    const auto status = platform::audio::convertOneBuffer(*converter, *input, *output,
                                                          AudioFormatConverter::InputStatus::endOfStream, error);
    // The converter's own error is rethrown when it set one; otherwise a generic error in the
    // platform's cocoa domain names the path.
    if (status == AudioFormatConverter::OutputStatus::error) {
        if (error) std::rethrow_exception(error);
        throw PlatformException(PlatformError::make(PlatformError::cocoaDomain, -1,
                                                    "Failed to convert " + path.string() + " to 16 kHz mono"));
    }
    return {firstChannel(*output)};
}

void write(const std::vector<float>& samples, double sampleRate, const std::filesystem::path& path,
           const Allocators& allocators) {
    const AudioFormat format = monoFloatFormat(sampleRate);
    // More samples than a buffer's uint32 frame count can hold count as an allocation failure.
    if (samples.size() > std::numeric_limits<uint32_t>::max()) {
        throw wavError(writeBufferAllocationFailed, "PCM buffer allocation failed");
    }
    const auto count = static_cast<uint32_t>(samples.size());
    // Capacity is at least one frame while the frame length stays at the true count, so an empty
    // vector writes an empty file.
    auto buffer = allocators.makeBuffer(format, std::max<uint32_t>(count, 1));
    if (!buffer) throw wavError(writeBufferAllocationFailed, "PCM buffer allocation failed");
    buffer->setFrameLength(count);
    if (count > 0) std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    // The buffer comes first, so a failed allocation leaves no file behind.
    auto writer = platform::audio::AudioFileWriter::openForWriting(path, format);
    writer.write(*buffer);
    writer.close();
}

}  // namespace morvane::WavIO
