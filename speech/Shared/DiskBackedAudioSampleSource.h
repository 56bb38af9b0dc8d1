#pragma once

#include <filesystem>
#include <memory>

#include "platform/system/MappedFile.h"
#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

class AudioSourceFactory;

// A temporary file of raw native-order 32-bit float samples, mapped into memory. Copies share the
// mapping and the file; the file exists until cleanup() is called on any copy. The pages a copy
// read are released from resident memory after it, so reading window by window keeps about one
// window resident however long the file. Made only by AudioSourceFactory.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, int64_t offset, int64_t count) const override;

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    static constexpr int floatStride = 4;  // bytes per sample

    // Deletes the file; a failed deletion is ignored, so a second call does nothing. The mapping
    // stays readable until the last copy goes, but reading after cleanup() is not supported.
    void cleanup() const;

private:
    friend class AudioSourceFactory;
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::system::MappedFile> mappedData,
                                std::filesystem::path fileURL);

    std::shared_ptr<const platform::system::MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    int64_t sampleCount_;
};

}  // namespace tessaro
