/*
 * Reads float samples straight from a shared memory mapping of a temporary file, and deletes that
 * file on request.
 */
#include "speech/Shared/DiskBackedAudioSampleSource.h"

#include <cstring>
#include <system_error>

namespace tessaro {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::system::MappedFile> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<int64_t>(mappedData_->sizeBytes() / floatStride)) {}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, int64_t offset, int64_t count) const {
    const auto range = copyRange(sampleCount_, destination.size(), offset, count);
    // copyRange fixes the start and count actually copied; a zero count copies nothing and
    // releases nothing.
    if (range.count == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(mappedData_->data());
    const auto offsetBytes = static_cast<size_t>(range.start) * floatStride;
    const auto sizeBytes = static_cast<size_t>(range.count) * floatStride;
    std::memcpy(destination.data(), bytes + offsetBytes, sizeBytes);
    // What was read leaves resident memory again, so reading a long file costs about one window.
    mappedData_->releasePages(offsetBytes, sizeBytes);
}

void DiskBackedAudioSampleSource::cleanup() const {
    // The error_code overload keeps a missing file from throwing.
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace tessaro
