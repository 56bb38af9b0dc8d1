#include "platform/audio/AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <sndfile.h>

#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

struct SndfileDeleter {
    void operator()(SNDFILE* handle) const noexcept { sf_close(handle); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileDeleter>;

// Owns the descriptor itself, so it is closed exactly once whether or not the library opened it.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Bytes of one stored sample of an uncompressed encoding; 0 for compressed ones.
int64_t storedSampleBytes(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// No common codec stores more samples per byte than this, even on silence.
constexpr int64_t maxSamplesPerCompressedByte = 32;

std::optional<int64_t> boundedLength(const SF_INFO& info, int64_t fileBytes) {
    if (info.frames <= 0 || fileBytes <= 0) return std::nullopt;
    const int64_t sampleBytes = storedSampleBytes(info.format);
    // Divisions keep the products of hostile values from overflowing.
    const int64_t maxSamples = sampleBytes > 0 ? fileBytes / sampleBytes
                                               : (fileBytes > INT64_MAX / maxSamplesPerCompressedByte
                                                      ? INT64_MAX
                                                      : fileBytes * maxSamplesPerCompressedByte);
    if (info.frames > maxSamples / info.channels) return std::nullopt;
    return info.frames;
}

}  // namespace

struct AudioFile::Impl {
    FileDescriptor descriptor;
    SndfileHandle handle;  // declared after the descriptor, so it is closed first
    std::vector<float> interleaved;

    explicit Impl(int fd) : descriptor(fd) {}
};

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw PlatformException(PlatformError::noSuchFile(path));
        throw PlatformException(PlatformError::posix("open", errno, path));
    }
    auto impl = std::make_unique<Impl>(fd);
    SF_INFO info{};
    impl->handle.reset(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
    if (!impl->handle) throw PlatformException(PlatformError::corruptFile(path));
    const auto format =
        info.channels > 0 && static_cast<uint32_t>(info.channels) <= AudioFormat::maxChannelCount
            ? AudioFormat::standard(static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels))
            : std::nullopt;
    if (!format) throw PlatformException(PlatformError::corruptFile(path));
    struct stat status {};
    const int64_t fileBytes = ::fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
    return AudioFile(path, *format, std::max<sf_count_t>(info.frames, 0), boundedLength(info, fileBytes),
                     std::move(impl));
}

AudioFile::AudioFile(std::filesystem::path path, AudioFormat processingFormat, int64_t length,
                     std::optional<int64_t> sizeBoundedLength, std::unique_ptr<Impl> impl)
    : path_(std::move(path)),
      processingFormat_(processingFormat),
      length_(length),
      sizeBoundedLength_(sizeBoundedLength),
      impl_(std::move(impl)) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

void AudioFile::read(PCMBuffer& buffer, uint32_t frameCount) {
    if (!(buffer.format() == processingFormat_)) {
        throw PlatformException(PlatformError::make(PlatformError::cocoaDomain, -1,
                                                    "Buffer format " + buffer.format().description() +
                                                        " does not match the processing format of " + path_.string()));
    }
    const uint32_t frames = std::min(frameCount, buffer.frameCapacity());
    const size_t channels = processingFormat_.channelCount();
    impl_->interleaved.resize(static_cast<size_t>(frames) * channels);
    const sf_count_t got = sf_readf_float(impl_->handle.get(), impl_->interleaved.data(), frames);
    if (got < 0 || sf_error(impl_->handle.get()) != SF_ERR_NO_ERROR) {
        throw PlatformException(PlatformError::make(
            PlatformError::cocoaDomain, PlatformError::fileReadCorruptFile,
            "Failed to read audio from " + path_.string() + ": " + sf_strerror(impl_->handle.get())));
    }
    const auto count = static_cast<uint32_t>(got);
    for (size_t c = 0; c < channels; ++c) {
        float* plane = buffer.floatChannelData(static_cast<uint32_t>(c));
        for (size_t f = 0; f < count; ++f) plane[f] = impl_->interleaved[f * channels + c];
    }
    buffer.setFrameLength(count);
    framePosition_ += count;
}

}  // namespace platform::audio
