#include "platform/audio/AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/audio/SndfileLibrary.h"
#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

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

// Bytes read from the file in one system call. The sound-file library asks for a few kilobytes at
// a time; serving those from one large block keeps the kernel out of the decoding loop, and the
// block still fits the processor's second-level cache, where the decoder finds it. Requests of a
// block or more are read straight into the caller's memory.
constexpr size_t readBlockBytes = size_t{256} << 10;

// Containers whose data chunk holds the samples as they are (a compressed one can name a 16-bit
// subformat too).
bool storesPlainPcm(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_W64:
        case SF_FORMAT_RF64:
        case SF_FORMAT_AIFF:
        case SF_FORMAT_CAF: return true;
        default: return false;
    }
}

// The library's scale from 16-bit samples to float: 1 / 0x8000, a power of two.
constexpr float pcm16Scale = 1.0f / 32768.0f;

// Interleaved samples to the buffer's planes, each times `scale`. One and two channels, by far
// the most common, get loops the compiler vectorizes.
template <typename Sample>
void deinterleave(const Sample* in, size_t frames, size_t channels, PCMBuffer& buffer, float scale) {
    if (channels == 1) {
        float* plane = buffer.floatChannelData(0);
        for (size_t f = 0; f < frames; ++f) plane[f] = static_cast<float>(in[f]) * scale;
        return;
    }
    if (channels == 2) {
        float* left = buffer.floatChannelData(0);
        float* right = buffer.floatChannelData(1);
        for (size_t f = 0; f < frames; ++f) {
            left[f] = static_cast<float>(in[2 * f]) * scale;
            right[f] = static_cast<float>(in[2 * f + 1]) * scale;
        }
        return;
    }
    for (size_t c = 0; c < channels; ++c) {
        float* plane = buffer.floatChannelData(static_cast<uint32_t>(c));
        for (size_t f = 0; f < frames; ++f) plane[f] = static_cast<float>(in[f * channels + c]) * scale;
    }
}

}  // namespace

struct AudioFile::Impl {
    FileDescriptor descriptor;
    SndfileHandle handle;  // declared after the descriptor, so it is closed first
    std::vector<float> interleaved;
    // 16-bit PCM stored in the host's byte order is read as stored and scaled here.
    bool isHostOrderPcm16 = false;
    std::vector<int16_t> stored;

    // The library's view of the file: a read position, served from `block`, which holds the bytes
    // at [blockOffset, blockOffset + blockBytes).
    std::vector<unsigned char> block;
    int64_t blockOffset = 0;
    size_t blockBytes = 0;
    int64_t position = 0;
    int readErrno = 0;  // the first failed read's error, reported by the next read of frames

    explicit Impl(int fd) : descriptor(fd) {}

    int64_t fileBytes() const {
        struct stat status {};
        return ::fstat(descriptor.fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
    }

    // Reads at `offset` until `bytes` are in or the file ends; -1 (errno kept) on failure.
    int64_t readAt(void* out, size_t bytes, int64_t offset) {
        size_t done = 0;
        while (done < bytes) {
            const ssize_t got = ::pread(descriptor.fd, static_cast<unsigned char*>(out) + done, bytes - done,
                                        static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                if (readErrno == 0) readErrno = errno;
                return -1;
            }
            done += static_cast<size_t>(got);
        }
        return static_cast<int64_t>(done);
    }

    int64_t read(void* out, size_t bytes) {
        auto* target = static_cast<unsigned char*>(out);
        size_t done = 0;
        while (done < bytes) {
            const int64_t inBlock = position - blockOffset;
            if (inBlock >= 0 && inBlock < static_cast<int64_t>(blockBytes)) {
                const size_t count = std::min(bytes - done, blockBytes - static_cast<size_t>(inBlock));
                std::memcpy(target + done, block.data() + inBlock, count);
                done += count;
                position += static_cast<int64_t>(count);
                continue;
            }
            const size_t wanted = bytes - done;
            if (wanted >= readBlockBytes) {
                const int64_t got = readAt(target + done, wanted, position);
                if (got <= 0) break;
                done += static_cast<size_t>(got);
                position += got;
                continue;
            }
            block.resize(readBlockBytes);
            const int64_t got = readAt(block.data(), readBlockBytes, position);
            blockOffset = position;
            blockBytes = got > 0 ? static_cast<size_t>(got) : 0;
            if (blockBytes == 0) break;
        }
        return static_cast<int64_t>(done);
    }

    int64_t seek(int64_t offset, int whence) {
        int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = position;
        } else if (whence == SEEK_END) {
            base = fileBytes();
            if (base < 0) return -1;
        } else if (whence != SEEK_SET) {
            return -1;
        }
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
        position = base + offset;
        return position;
    }

    static Impl& of(void* userData) { return *static_cast<Impl*>(userData); }
    static sf_count_t fileLengthOf(void* userData) { return of(userData).fileBytes(); }
    static sf_count_t seekIn(sf_count_t offset, int whence, void* userData) {
        return of(userData).seek(offset, whence);
    }
    static sf_count_t readFrom(void* out, sf_count_t bytes, void* userData) {
        return bytes <= 0 ? 0 : of(userData).read(out, static_cast<size_t>(bytes));
    }
    static sf_count_t writeTo(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t positionOf(void* userData) { return of(userData).position; }
};

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw PlatformException(PlatformError::noSuchFile(path));
        throw PlatformException(PlatformError::posix("open", errno, path));
    }
    auto impl = std::make_unique<Impl>(fd);
    SF_INFO info{};
    SF_VIRTUAL_IO io{&Impl::fileLengthOf, &Impl::seekIn, &Impl::readFrom, &Impl::writeTo, &Impl::positionOf};
    const SndfileLibrary& sndfile = sndfileLibrary();
    impl->handle.reset(sndfile.openVirtual(&io, SFM_READ, &info, impl.get()));
    if (!impl->handle) throw PlatformException(PlatformError::corruptFile(path));
    const auto format =
        info.channels > 0 && static_cast<uint32_t>(info.channels) <= AudioFormat::maxChannelCount
            ? AudioFormat::standard(static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels))
            : std::nullopt;
    if (!format) throw PlatformException(PlatformError::corruptFile(path));
    impl->isHostOrderPcm16 = storesPlainPcm(info.format) && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
                             sndfile.command(impl->handle.get(), SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
    const int64_t fileBytes = std::max<int64_t>(impl->fileBytes(), 0);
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
    const SndfileLibrary& sndfile = sndfileLibrary();
    SNDFILE* handle = impl_->handle.get();
    sf_count_t got = 0;
    if (impl_->isHostOrderPcm16) {
        // The stored samples as they are, scaled as the library scales them (by 2^-15, exactly),
        // straight into the planes: one pass instead of the library's and a deinterleaving one.
        impl_->stored.resize(static_cast<size_t>(frames) * channels);
        const auto storedBytes = static_cast<sf_count_t>(impl_->stored.size() * sizeof(int16_t));
        const sf_count_t bytes = sndfile.readRaw(handle, impl_->stored.data(), storedBytes);
        got = bytes < 0 ? bytes : bytes / static_cast<sf_count_t>(channels * sizeof(int16_t));
    } else {
        impl_->interleaved.resize(static_cast<size_t>(frames) * channels);
        got = sndfile.readfFloat(handle, impl_->interleaved.data(), frames);
    }
    // The library takes a failed read for the end of the file; the reader kept the error.
    if (impl_->readErrno != 0 || got < 0 || sndfile.error(handle) != SF_ERR_NO_ERROR) {
        throw PlatformException(PlatformError::make(
            PlatformError::cocoaDomain, PlatformError::fileReadCorruptFile,
            "Failed to read audio from " + path_.string() + ": " +
                (impl_->readErrno != 0 ? std::strerror(impl_->readErrno) : sndfile.strerror(handle))));
    }
    const auto count = static_cast<uint32_t>(got);
    if (impl_->isHostOrderPcm16) {
        deinterleave(impl_->stored.data(), count, channels, buffer, pcm16Scale);
    } else {
        deinterleave(impl_->interleaved.data(), count, channels, buffer, 1.0f);
    }
    buffer.setFrameLength(count);
    framePosition_ += count;
}

}  // namespace platform::audio
