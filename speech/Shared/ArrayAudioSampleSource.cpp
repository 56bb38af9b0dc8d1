#include "speech/Shared/ArrayAudioSampleSource.h"

#include <algorithm>

namespace tessaro {

void ArrayAudioSampleSource::copySamples(std::span<float> destination, int64_t offset, int64_t count) const {
    const auto range = copyRange(sampleCount(), destination.size(), offset, count);
    std::copy_n(samples.begin() + range.start, range.count, destination.begin());
}

}  // namespace tessaro
