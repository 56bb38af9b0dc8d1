/*
 * Wraps the aligned-array service and turns its failures into DiarizerError. A mutex-guarded map
 * keeps one reusable array per key: getPooledBuffer hands back the stored array while its shape
 * and element type still match, and otherwise allocates a replacement under the same key.
 * initializePooledBuffer always replaces the entry, and clearBufferPool drops every entry. Views
 * and flat float copies are bounds-checked in element counts before any storage is touched. Views
 * then also pass through the service's own padded-extent check.
 */
#include "speech/Shared/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

#include "speech/Diarizer/DiarizerError.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The product of the dimensions (1 for none); -1 when a dimension is negative or it overflows.
int64_t elementCount(const std::vector<int64_t>& shape) {
    // Example: [2, 3, 4] gives 24, [] gives 1 and [2, -1] gives -1; the overflow builtin reports a
    // wrapped product, so a huge shape also yields -1.
    int64_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(count, dimension, &count)) return -1;
    }
    return count;
}

}  // namespace

MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
    try {
        // zeroClear is true, so every new array, pooled ones included, starts with every byte
        // (padding too) at 0.
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        // Catches every exception, including the runtime's refusal of a shape, so callers see a
        // single error kind.
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    // A key holding an array of another shape or type is not an error; the old array is simply
    // replaced below.
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    MultiArray array = createAlignedArray(shape, dataType);
    // Allocation happens under the lock, so two callers missing the same key cannot both insert;
    // if allocation throws, the pool keeps its old entry.
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    bufferPool_.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const std::vector<int64_t>& shape,
                                                  int64_t offset) {
    const int64_t viewCount = elementCount(shape);
    // The checks run in this order so the subtraction cannot overflow, because offset is first
    // known to lie in 0...count. Example: source count 16, offset 10 and shape [2, 3] (6 elements)
    // pass, since 6 ≤ 16 − 10.
    if (offset < 0 || viewCount < 0 || offset > source.count() || viewCount > source.count() - offset) {
        throw DiarizerError::invalidArrayBounds();
    }
    // The view addresses its elements through padded strides, which can reach further than its
    // element count: measure that reach too, as the aligned-array service does.
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Only the service's own error is mapped; any other exception passes through unchanged.
        throw DiarizerError::invalidArrayBounds();
    }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> values, MultiArray destination, int64_t offset, bool pad) {
    // Returns without writing or throwing, even when the offset is out of range.
    if (destination.dataType() != MultiArrayDataType::float32) return;
    // The flat run never goes past the destination's storage, whatever its strides.
    const int64_t runLength = std::min(destination.count(), destination.storageElementCount());
    if (offset < 0 || offset > runLength) throw DiarizerError::invalidArrayBounds();
    float* run = destination.data<float>();
    // Example: count 30, offset 5 and 10 values puts the floats at 5...14, and with pad 15...29
    // become 0. With 40 values only 25 fit and the rest are dropped.
    const int64_t written = std::min<int64_t>(runLength - offset, static_cast<int64_t>(values.size()));
    // memmove rather than memcpy, so the values may come from the destination's own storage.
    if (written > 0) std::memmove(run + offset, values.data(), static_cast<size_t>(written) * sizeof(float));
    if (pad) std::fill(run + offset + written, run + runLength, 0.0f);
}

}  // namespace tessaro
