#pragma once

#include <memory>
#include <span>
#include <vector>

#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

// A recording already in memory: samples of its own, or a caller's array that it borrows. Copies
// share the samples.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    // Owns the samples (no copy when the caller moves them in).
    explicit ArrayAudioSampleSource(std::vector<float> samples);
    // Reads the caller's samples in place; they must outlive the source and every copy of it.
    static ArrayAudioSampleSource borrowing(std::span<const float> samples);

    std::span<const float> samples() const { return samples_; }
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, int64_t offset, int64_t count) const override;

private:
    ArrayAudioSampleSource(std::shared_ptr<const std::vector<float>> owned, std::span<const float> samples)
        : owned_(std::move(owned)), samples_(samples) {}

    std::shared_ptr<const std::vector<float>> owned_;  // null when borrowing
    std::span<const float> samples_;
};

}  // namespace tessaro
