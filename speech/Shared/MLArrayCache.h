#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"

namespace tessaro {

// Reusable aligned multi-arrays keyed by shape and element type, so that each inference window
// spares an allocation. The held arrays are guarded by one lock, so no array is handed to two
// callers at once; a returned array is zeroed before it joins them, outside the lock. Arrays come
// back zeroed.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        platform::ml::MultiArrayDataType dataType = platform::ml::MultiArrayDataType::float32;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        size_t operator()(const CacheKey& key) const noexcept;
    };

    explicit MLArrayCache(int maxCacheSize = 100);
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The last array held under the key (removed from the cache), else a new zeroed aligned
    // array that the cache does not keep. Throws when a new array cannot be made.
    platform::ml::MultiArray getArray(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType);

    // Keeps the array, zeroed, when its key holds fewer than maxCacheSize / (number of keys)
    // arrays; else drops it. An array the cache already holds is not added twice.
    void returnArray(const platform::ml::MultiArray& array);

    // Makes min(maxCacheSize / shapes, 5) zeroed arrays for each pair and stores them in place of
    // what its key held; a pair whose arrays cannot be made is skipped, its key unchanged.
    void prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::ml::MultiArrayDataType>>& shapes);

    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // Arrays held under a key, and keys held (a key emptied by getArray still counts).
    size_t heldCount(const CacheKey& key) const;
    size_t keyCount() const;

private:
    // Whether the array may join the arrays held under the key; with mutex_ held.
    bool hasRoomLocked(const CacheKey& key, const platform::ml::MultiArray& array) const;

    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<platform::ml::MultiArray>, CacheKeyHash> cache_;
    const int maxCacheSize_;
};

// The process-wide cache (maxCacheSize 100), made on first use. Tests reset it with clear().
MLArrayCache& sharedMLArrayCache();

}  // namespace tessaro
