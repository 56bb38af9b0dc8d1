/*
 * Writes 32-bit float audio to a file whose container is chosen by the path's extension, through
 * the sound-file library. openForWriting checks the format and extension and opens the file. Each
 * write interleaves one buffer's planes into a reused vector and hands them to the library, and
 * close finishes the file, after which writes throw. Every failure is a PlatformException built by
 * writeFailure, with one fixed code and a message naming the path.
 */
#include "platform/audio/AudioFileWriter.h"

#include <string>
#include <vector>

#include "platform/audio/SndfileLibrary.h"
#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

// The other platform's code for a write that failed for an unknown reason.
constexpr int64_t fileWriteUnknownCode = 512;

// Returns the exception rather than throwing it, so each caller writes the throw itself.
PlatformException writeFailure(const std::filesystem::path& path, const std::string& reason) {
    return PlatformException(
        PlatformError::make(PlatformError::cocoaDomain, fileWriteUnknownCode,
                            "Failed to write audio to " + path.string() + ": " + reason));
}

// The library's container whose extension the path has, nullopt when none has it.
std::optional<int> majorFormatForExtension(const std::filesystem::path& path, const SndfileLibrary& sndfile) {
    // extension() keeps the leading dot, so a size under 2 means there is no extension or only a
    // bare dot.
    std::string extension = path.extension().string();
    if (extension.size() < 2) return std::nullopt;
    extension.erase(0, 1);
    for (auto& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // "wav" and "wave" are matched here, before the library's list is searched.
    if (extension == "wav" || extension == "wave") return SF_FORMAT_WAV;
    int count = 0;
    // If the count query fails, count stays 0, the loop does not run, and the result is nullopt.
    sndfile.command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sndfile.command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) == 0 && info.extension != nullptr &&
            extension == info.extension) {
            // SFC_GET_FORMAT_MAJOR fills info.format with the container's code, replacing the
            // index that was written there.
            return info.format;
        }
    }
    return std::nullopt;
}

}  // namespace

// The interleaved vector is scratch space kept between writes, so its capacity is reused.
struct AudioFileWriter::Impl {
    SndfileHandle handle;
    std::vector<float> interleaved;
};

AudioFileWriter AudioFileWriter::openForWriting(const std::filesystem::path& path, const AudioFormat& format) {
    if (format.commonFormat() != CommonFormat::float32) throw writeFailure(path, "the samples must be 32-bit float");
    const SndfileLibrary& sndfile = sndfileLibrary();
    const auto major = majorFormatForExtension(path, sndfile);
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate());
    info.channels = static_cast<int>(format.channelCount());
    info.format = major ? (*major | SF_FORMAT_FLOAT) : 0;
    // The rate must be whole: 44100.5 becomes 44100, the comparison fails, and the open is
    // refused. formatCheck turns down channel counts or rates the container cannot hold.
    if (!major || static_cast<double>(info.samplerate) != format.sampleRate() || !sndfile.formatCheck(&info)) {
        throw writeFailure(path, "no audio container for this extension holds " + format.description());
    }
    auto impl = std::make_unique<Impl>();
    impl->handle.reset(sndfile.open(path.c_str(), SFM_WRITE, &info));
    if (!impl->handle) throw writeFailure(path, sndfile.strerror(nullptr));
    return AudioFileWriter(path, format, std::move(impl));
}

AudioFileWriter::AudioFileWriter(std::filesystem::path path, AudioFormat format, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), format_(format), impl_(std::move(impl)) {}

AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;
AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&&) noexcept = default;
AudioFileWriter::~AudioFileWriter() = default;

void AudioFileWriter::write(const PCMBuffer& buffer) {
    if (!impl_ || !impl_->handle) throw writeFailure(path_, "the file is closed");
    if (!(buffer.format() == format_)) {
        throw writeFailure(path_, "buffer format " + buffer.format().description() + " is not the file's");
    }
    const uint32_t frames = buffer.frameLength();
    // An empty buffer returns before the library is called, so it never counts as a short write.
    if (frames == 0) return;
    impl_->interleaved.resize(static_cast<size_t>(frames) * format_.channelCount());
    buffer.copyInterleavedFloat(0, frames, impl_->interleaved.data());
    const SndfileLibrary& sndfile = sndfileLibrary();
    const sf_count_t written = sndfile.writefFloat(impl_->handle.get(), impl_->interleaved.data(), frames);
    // A write of fewer frames than asked throws, with the library's message for this handle.
    if (written != static_cast<sf_count_t>(frames)) {
        throw writeFailure(path_, sndfile.strerror(impl_->handle.get()));
    }
}

void AudioFileWriter::close() {
    if (!impl_ || !impl_->handle) return;
    // The handle is released before closing, so it is empty whatever close returns: a second close
    // returns at once, and a later write throws "the file is closed".
    SNDFILE* handle = impl_->handle.release();
    if (sndfileLibrary().close(handle) != 0) throw writeFailure(path_, "the file could not be completed");
}

}  // namespace platform::audio
