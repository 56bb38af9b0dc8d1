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
    if (range.count == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(mappedData_->data());
    std::memcpy(destination.data(), bytes + range.start * floatStride, static_cast<size_t>(range.count) * floatStride);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace tessaro
