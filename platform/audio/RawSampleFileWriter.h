#pragma once

#include <cstddef>
#include <filesystem>

namespace platform::audio {

// Writes raw native-order 32-bit float samples, without a header, to a new file that only the
// user may read and write. The file is created exclusively: an existing file or link at the path
// is never opened. Closing is explicit so its error counts; the destructor closes a file still
// open and ignores errors. One thread at a time.
class RawSampleFileWriter {
public:
    // Throws foundation::PlatformException ("open: <system message>") when the file cannot be made.
    static RawSampleFileWriter createExclusive(const std::filesystem::path& path);

    RawSampleFileWriter(RawSampleFileWriter&& other) noexcept;
    RawSampleFileWriter& operator=(RawSampleFileWriter&& other) noexcept;
    RawSampleFileWriter(const RawSampleFileWriter&) = delete;
    RawSampleFileWriter& operator=(const RawSampleFileWriter&) = delete;
    ~RawSampleFileWriter();

    // Appends the samples; throws PlatformException on a write error or after close.
    void write(const float* samples, size_t count);
    // Flushes to the storage device and closes; throws PlatformException when either fails.
    void synchronizeAndClose();

private:
    RawSampleFileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void closeQuietly() noexcept;

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace platform::audio
