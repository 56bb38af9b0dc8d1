#pragma once

#include <vector>

#include "speech/Shared/AudioSampleSource.h"

namespace tessaro {

// A recording already in memory.
struct ArrayAudioSampleSource final : AudioSampleSource {
    std::vector<float> samples;

    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

    int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
    void copySamples(std::span<float> destination, int64_t offset, int64_t count) const override;
};

}  // namespace tessaro
