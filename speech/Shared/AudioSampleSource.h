#pragma once

#include <cstdint>
#include <span>

namespace tessaro {

// Random access to a mono recording by sample offset, without holding it as one array.
// Implementations are read-only after construction, so any thread may read.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual int64_t sampleCount() const = 0;

    // Copies min(count, sampleCount - offset) samples from `offset` to the start of `destination`
    // (never more than it holds). A negative offset reads from 0 with the count unchanged; an
    // offset at or past the end, a count of 0 or less, or an empty source copies nothing. Slots
    // beyond the copied ones keep their values: fill with zeros first where that matters.
    virtual void copySamples(std::span<float> destination, int64_t offset, int64_t count) const = 0;

protected:
    // The number of samples the rule above copies and the offset it starts at.
    struct CopyRange {
        int64_t start = 0;
        int64_t count = 0;
    };
    static CopyRange copyRange(int64_t sampleCount, size_t destinationSize, int64_t offset, int64_t count) {
        if (count <= 0 || sampleCount <= 0) return {};
        const int64_t start = offset < 0 ? 0 : offset;
        if (start >= sampleCount) return {};
        int64_t n = count < sampleCount - start ? count : sampleCount - start;
        if (static_cast<uint64_t>(n) > destinationSize) n = static_cast<int64_t>(destinationSize);
        return {start, n};
    }
};

}  // namespace tessaro
