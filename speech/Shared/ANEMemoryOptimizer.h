#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

// A pool of named aligned buffers reused across model calls, plus aligned arrays, views and
// float copies; failures are DiarizerError. The pool is guarded by one lock, so an optimizer may
// be shared between threads; the arrays' contents are not guarded.
class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // The array pooled under the key when its shape and element type match, else a new zeroed
    // one stored under the key in its place (two callers asking at once get the same array).
    // The returned array may hold a previous caller's values. Throws memoryAllocationFailed.
    platform::ml::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                             platform::ml::MultiArrayDataType dataType);

    // A new zero-filled aligned array; any failure becomes memoryAllocationFailed.
    platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                                platform::ml::MultiArrayDataType dataType);

    // A view of the shape (padded strides) offset elements into the source's storage. Throws
    // invalidArrayBounds when offset plus the view's element count passes the source's element
    // count, or when the view's padded extent passes the end of the source's storage.
    platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, const std::vector<int64_t>& shape,
                                                int64_t offset);

    // Writes min(count − offset, values) floats into a 32-bit float destination treated as one
    // flat run from its data pointer, starting offset elements in; with pad, the rest of the run
    // becomes 0. Any other destination type is left untouched. An offset outside 0...count throws
    // invalidArrayBounds.
    void optimizedCopy(std::span<const float> values, platform::ml::MultiArray destination, int64_t offset, bool pad);

    void clearBufferPool();
    // Stores a fresh zeroed array under the key whatever the pool held. Throws
    // memoryAllocationFailed and leaves the pool as it was.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                platform::ml::MultiArrayDataType dataType);

private:
    std::map<std::string, platform::ml::MultiArray> bufferPool_;
    std::mutex bufferLock_;
};

}  // namespace tessaro
