/*
 * Serves in-memory samples as an audio sample source; owned and borrowed samples both reach
 * copySamples through one span.
 */
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <algorithm>

namespace tessaro {

// owned_ is declared before samples_, so it is built first and the span can point into its vector.
ArrayAudioSampleSource::ArrayAudioSampleSource(std::vector<float> samples)
    : owned_(std::make_shared<const std::vector<float>>(std::move(samples))), samples_(*owned_) {}

ArrayAudioSampleSource ArrayAudioSampleSource::borrowing(std::span<const float> samples) { return {nullptr, samples}; }

void ArrayAudioSampleSource::copySamples(std::span<float> destination, int64_t offset, int64_t count) const {
    const auto range = copyRange(sampleCount(), destination.size(), offset, count);
    std::copy_n(samples_.begin() + range.start, range.count, destination.begin());
}

}  // namespace tessaro
