#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioFormatConverter.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSourceError.h"
#include "speech/Shared/DiskBackedAudioSampleSource.h"

namespace platform::audio {
class AudioFile;
class RawSampleFileWriter;
}  // namespace platform::audio

namespace tessaro {

// Makes disk-backed sample sources from audio files: the file is converted block by block to mono
// 32-bit float at the requested rate and written straight to a temporary file in the user's
// temporary folder, "tessaro-streaming-<UUID>.raw", which is then mapped.
class AudioSourceFactory {
public:
    struct DiskBackedSource {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0;  // seconds: opening, conversion, writing and mapping
    };

    // Makes the converter from the file's format to the mono output format; null when it cannot.
    using ConverterMaker = std::function<std::unique_ptr<platform::audio::AudioFormatConverter>(
        const platform::audio::AudioFormat& input, const platform::audio::AudioFormat& output)>;

    AudioSourceFactory();
    // With a converter of the caller's own, for tests of the conversion loop.
    explicit AudioSourceFactory(ConverterMaker makeConverter);

    // Synchronous: blocks for the whole conversion. Every failure is AudioSourceError
    // processingFailed, and no temporary file is left behind by a failure. The caller owns the
    // file from here and removes it with the source's cleanup().
    DiskBackedSource makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

private:
    std::filesystem::path makeTemporaryURL() const;
    DiskBackedSource makeSource(const std::filesystem::path& url, int targetSampleRate,
                                const std::filesystem::path& temporaryURL, bool& isFileCreated) const;
    // Returns the number of samples written.
    int64_t streamConvert(platform::audio::AudioFile& audioFile, platform::audio::AudioFormatConverter& converter,
                          platform::audio::RawSampleFileWriter& handle) const;

    AppLogger logger_;
    ConverterMaker makeConverter_;
};

}  // namespace tessaro
