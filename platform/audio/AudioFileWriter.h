#pragma once

#include <filesystem>
#include <memory>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

namespace platform::audio {

// An audio file opened for writing 32-bit float samples, in the container the path's extension
// names (".wav": WAV). The file is complete once the writer is closed or destroyed. One thread
// at a time.
class AudioFileWriter {
public:
    // `format` must be 32-bit float; throws foundation::PlatformException when the extension names
    // no container that holds it or the file cannot be made.
    static AudioFileWriter openForWriting(const std::filesystem::path& path, const AudioFormat& format);

    AudioFileWriter(AudioFileWriter&&) noexcept;
    AudioFileWriter& operator=(AudioFileWriter&&) noexcept;
    ~AudioFileWriter();

    // Appends the buffer's frames (of the writer's format); throws PlatformException on failure.
    void write(const PCMBuffer& buffer);
    // Finishes the file; throws PlatformException when it cannot be completed.
    void close();

private:
    struct Impl;
    AudioFileWriter(std::filesystem::path path, AudioFormat format, std::unique_ptr<Impl> impl);

    std::filesystem::path path_;
    AudioFormat format_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
