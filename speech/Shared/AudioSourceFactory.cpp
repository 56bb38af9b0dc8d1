/*
 * Turns an audio file into a mapped, disk-backed sample source. makeDiskBackedSource picks the
 * temporary path and removes the file if anything fails. makeSource opens the input, creates the
 * file exclusively, builds the converter and runs streamConvert. streamConvert pulls file blocks
 * through the converter's input callback and writes each output block to the file. After that the
 * file is closed, measured, mapped and wrapped. Failures reach the caller as AudioSourceError:
 * those already of that type pass through, and any other std::exception is logged and wrapped.
 */
#include "speech/Shared/AudioSourceFactory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/audio/AudioFile.h"
#include "platform/audio/PCMBuffer.h"
#include "platform/audio/RawSampleFileWriter.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/SecureRandom.h"
#include "platform/system/UserFolders.h"

namespace tessaro {

namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioFormatConverter;
using platform::audio::PCMBuffer;
using platform::foundation::describe;

// Frames read from the file for each converter pull. This also sizes the output buffer.
constexpr uint32_t inputBlockFrames = 16384;
// Floor on the output buffer size. For example, 192000 Hz in and 8000 Hz out gives ceil(682.67) =
// 683 frames, which is raised to 1024.
constexpr uint32_t minOutputFrames = 1024;

std::unique_ptr<AudioFormatConverter> makeDefaultConverter(const AudioFormat& input, const AudioFormat& output) {
    return platform::audio::SampleRateConverter::make(input, output);
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : AudioSourceFactory(makeDefaultConverter) {}

AudioSourceFactory::AudioSourceFactory(ConverterMaker makeConverter)
    : logger_("AudioSourceFactory"), makeConverter_(std::move(makeConverter)) {}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() const {
    return platform::system::temporaryDirectory() /
           ("tessaro-streaming-" + platform::system::makeUuidString() + ".raw");
}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                              int targetSampleRate) const {
    // Chosen here rather than inside makeSource, so the catch below knows which path to remove.
    const auto temporaryURL = makeTemporaryURL();
    // Becomes true only once createExclusive has succeeded. If a file of that name already
    // existed, the flag stays false and that file is never deleted.
    bool isFileCreated = false;
    try {
        return makeSource(url, targetSampleRate, temporaryURL, isFileCreated);
    } catch (...) {
        // The file is ours until a source owns it: never leave it behind (and never touch a file
        // of that name that we did not create).
        if (isFileCreated) {
            // The error_code overload keeps a failed removal from throwing inside the catch and
            // replacing the original exception.
            std::error_code ignored;
            std::filesystem::remove(temporaryURL, ignored);
        }
        throw;
    }
}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeSource(const std::filesystem::path& url,
                                                                    int targetSampleRate,
                                                                    const std::filesystem::path& temporaryURL,
                                                                    bool& isFileCreated) const {
    // The measured time covers opening, conversion, writing and mapping, and becomes loadDuration.
    const auto start = std::chrono::steady_clock::now();
    try {
        auto audioFile = platform::audio::AudioFile::openForReading(url);
        const AudioFormat& inputFormat = audioFile.processingFormat();
        // Mono at the target rate. An empty optional means the rate cannot be expressed as a
        // standard format.
        const auto outputFormat = AudioFormat::standard(static_cast<double>(targetSampleRate), 1);
        if (!outputFormat) {
            throw AudioSourceError::processingFailed("Unsupported target sample rate " +
                                                     std::to_string(targetSampleRate));
        }

        // An optional, because the writer is built inside the inner try but used long after it.
        std::optional<platform::audio::RawSampleFileWriter> handle;
        try {
            handle.emplace(platform::audio::RawSampleFileWriter::createExclusive(temporaryURL));
            isFileCreated = true;
        } catch (const platform::foundation::PlatformException&) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                     temporaryURL.string());
        }

        // Made after the file exists, so a null converter still leaves a created file, which the
        // caller's catch removes.
        auto converter = makeConverter_(inputFormat, *outputFormat);
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + describe(inputFormat.sampleRate()) + "Hz\xC3\x97" +
                      std::to_string(inputFormat.channelCount()) + "ch \xE2\x86\x92 " +
                      describe(outputFormat->sampleRate()) + "Hz\xC3\x97" +
                      std::to_string(outputFormat->channelCount()) + "ch");

        int64_t trackedCount = 0;
        try {
            trackedCount = streamConvert(audioFile, *converter, *handle);
        } catch (const std::exception& error) {
            logger_.error("Streaming conversion failed before file mapping: " + describeError(error));
            throw;
        }
        // Flushed and closed before the size query and the mapping, so both see every written
        // sample.
        handle->synchronizeAndClose();

        std::error_code sizeError;
        const auto sizeBytes = std::filesystem::file_size(temporaryURL, sizeError);
        // Thrown as a filesystem_error so that the outer catch wraps it into processingFailed.
        if (sizeError) throw std::filesystem::filesystem_error("file_size", temporaryURL, sizeError);
        logger_.debug("Streaming audio temp file size=" + std::to_string(sizeBytes) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(trackedCount));

        auto mapped =
            std::make_shared<const platform::system::MappedFile>(platform::system::MappedFile::open(temporaryURL));
        DiskBackedAudioSampleSource source(std::move(mapped), temporaryURL);
        // A mismatch is only logged. The returned source keeps the count it derived from the
        // mapping.
        if (source.sampleCount() != trackedCount) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(trackedCount) + "); continuing");
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {std::move(source), elapsed.count()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = "Streaming audio source creation failed: " + describeError(error);
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

int64_t AudioSourceFactory::streamConvert(platform::audio::AudioFile& audioFile, AudioFormatConverter& converter,
                                          platform::audio::RawSampleFileWriter& handle) const {
    auto inputBuffer = PCMBuffer::make(audioFile.processingFormat(), inputBlockFrames);
    if (!inputBuffer) throw AudioSourceError::failedToAllocateBuffer("Input", inputBlockFrames);

    // Output frames for one full input block: ceil(outRate * 16384 / inRate). For example, 48000
    // Hz to 16000 Hz gives ceil(5461.33) = 5462.
    const double capacity =
        std::ceil(converter.outputFormat().sampleRate() * inputBlockFrames / audioFile.processingFormat().sampleRate());
    // The negated comparison also rejects NaN and infinity. The min with 1.8e19 keeps the
    // conversion to uint64_t in range.
    if (!(capacity <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
        throw AudioSourceError::failedToAllocateBuffer("Output", static_cast<uint64_t>(std::min(capacity, 1.8e19)));
    }
    auto outputBuffer =
        PCMBuffer::make(converter.outputFormat(), std::max(static_cast<uint32_t>(capacity), minOutputFrames));
    if (!outputBuffer) throw AudioSourceError::failedToAllocateBuffer("Output", static_cast<uint64_t>(capacity));

    bool isInputExhausted = false;
    // Captured here rather than thrown out of the converter's callback, then reported by the loop
    // once convert returns.
    std::exception_ptr readError;
    // The requested frame count is ignored: each call offers up to inputBlockFrames frames.
    const AudioFormatConverter::InputBlock input = [&](uint32_t,
                                                       AudioFormatConverter::InputStatus& status) -> const PCMBuffer* {
        if (isInputExhausted) {
            status = AudioFormatConverter::InputStatus::endOfStream;
            return nullptr;
        }
        // Clamped at 0 so that a position past the stated length counts as the end.
        const int64_t framesLeft = std::max<int64_t>(0, audioFile.length() - audioFile.framePosition());
        if (framesLeft == 0) {
            inputBuffer->setFrameLength(0);
        } else {
            try {
                audioFile.read(*inputBuffer, static_cast<uint32_t>(std::min<int64_t>(inputBlockFrames, framesLeft)));
            } catch (...) {
                readError = std::current_exception();
                // A failed read ends the input just as the end of the file does. The stored error
                // is reported after this pass.
                inputBuffer->setFrameLength(0);
            }
        }
        if (inputBuffer->frameLength() > 0) {
            status = AudioFormatConverter::InputStatus::haveData;
            return &*inputBuffer;
        }
        // Once set, later calls answer endOfStream without touching the file again.
        isInputExhausted = true;
        status = AudioFormatConverter::InputStatus::endOfStream;
        return nullptr;
    };

    int64_t total = 0;
    for (;;) {
        // Reset on each pass, so frameLength afterwards counts only this pass's output.
        outputBuffer->setFrameLength(0);
        std::exception_ptr error;
        const auto status = converter.convert(*outputBuffer, error, input);
        // The converter's own error is checked before the read error.
        if (error) throw AudioSourceError::processingFailed("Audio conversion failed: " + describeError(error));
        if (readError)
            throw AudioSourceError::processingFailed("Failed while reading audio: " + describeError(readError));
        // An error status without an error object would otherwise repeat the pass for ever.
        if (status == AudioFormatConverter::OutputStatus::error) {
            throw AudioSourceError::processingFailed("Audio conversion failed: Unknown error");
        }
        const uint32_t frames = outputBuffer->frameLength();
        if (frames > 0) {
            // Only channel 0 is read, since the output format is mono.
            const float* samples = outputBuffer->floatChannelData(0);
            if (samples == nullptr) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            handle.write(samples, frames);
            total += frames;
        }
        // Any other status runs another pass with the output buffer emptied.
        if (status == AudioFormatConverter::OutputStatus::endOfStream) return total;
    }
}

}  // namespace tessaro
