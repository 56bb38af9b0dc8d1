#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// An audio file opened for reading: every format the sound-file library reads (WAV, AIFF, FLAC,
// Ogg Vorbis and Opus, MP3, ...). Frames are delivered in the processing format: 32-bit float,
// not interleaved, at the file's rate and channel count. One thread at a time.
class AudioFile {
public:
    // Throws foundation::PlatformException: "no such file" when it does not exist, "corrupt file"
    // when it is not audio the library can decode, the system's error otherwise.
    static AudioFile openForReading(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    // The rates a real audio file has, from low-rate speech to the highest studio rates. A header
    // claiming another is broken or hostile; readers refuse it before sizing anything by it.
    static constexpr double minPlausibleSampleRate = 1000.0;
    static constexpr double maxPlausibleSampleRate = 768000.0;
    static bool isPlausibleSampleRate(double sampleRate) noexcept {
        return sampleRate >= minPlausibleSampleRate && sampleRate <= maxPlausibleSampleRate;
    }

    const std::filesystem::path& path() const noexcept { return path_; }
    const AudioFormat& processingFormat() const noexcept { return processingFormat_; }
    // Length in frames as the file's header states it; a read may end earlier.
    int64_t length() const noexcept { return length_; }
    // The header's length when the file is large enough to hold it (every sample's bytes for
    // uncompressed encodings, a generous ratio for compressed ones), else nullopt: a size hint that
    // a header cannot inflate.
    std::optional<int64_t> sizeBoundedLength() const noexcept { return sizeBoundedLength_; }
    // Frames read so far.
    int64_t framePosition() const noexcept { return framePosition_; }

    // Reads up to `frameCount` frames (at most the buffer's capacity) at the read position into
    // the buffer from its start and sets its frame length (0 at the end of the file). The buffer
    // must have the processing format; throws PlatformException on a decoding error.
    void read(PCMBuffer& buffer, uint32_t frameCount);
    void read(PCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

private:
    struct Impl;
    AudioFile(std::filesystem::path path, AudioFormat processingFormat, int64_t length,
              std::optional<int64_t> sizeBoundedLength, std::unique_ptr<Impl> impl);

    std::filesystem::path path_;
    AudioFormat processingFormat_;
    int64_t length_;
    std::optional<int64_t> sizeBoundedLength_;
    int64_t framePosition_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
