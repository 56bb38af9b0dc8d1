/*
 * Keeps a stack of spare arrays for each shape and element type, behind one mutex. getArray pops
 * the newest or allocates outside the lock. returnArray checks room for the key, zeroes the array
 * unlocked and checks again before pushing, and prewarm fills keys up front.
 */
#include "speech/Shared/MLArrayCache.h"

#include <algorithm>
#include <functional>

#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

using platform::ml::MultiArray;

namespace {

constexpr int kMaxPrewarmPerShape = 5;

}  // namespace

size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    // Seeds with the number of dimensions, then mixes in each dimension and the element type.
    size_t hash = std::hash<size_t>()(key.shape.size());
    auto combine = [&hash](size_t value) { hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2); };
    for (int64_t dimension : key.shape) combine(std::hash<int64_t>()(dimension));
    combine(std::hash<int32_t>()(platform::ml::rawValue(key.dataType)));
    return hash;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            MultiArray array = it->second.back();
            it->second.pop_back();
            return array;
        }
    }
    // Allocation happens outside the lock so that other threads are not held up by it.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

bool MLArrayCache::hasRoomLocked(const CacheKey& key, const MultiArray& array) const {
    const auto it = cache_.find(key);
    const size_t held = it == cache_.end() ? 0 : it->second.size();
    const size_t keys = std::max<size_t>(cache_.size(), 1);
    // The share shrinks as keys are added: with maxCacheSize 100 and 3 keys, each key may hold 33;
    // a negative size allows none.
    const size_t limit = static_cast<size_t>(std::max(maxCacheSize_, 0)) / keys;
    if (held >= limit) return false;
    // An array handed back twice must not be kept twice: it would go to two callers.
    return it == cache_.end() || std::none_of(it->second.begin(), it->second.end(),
                                              [&](const MultiArray& kept) { return kept.isSameObject(array); });
}

void MLArrayCache::returnArray(const MultiArray& array) {
    CacheKey key{array.shape(), array.dataType()};
    {
        std::lock_guard lock(mutex_);
        // This first check skips the zeroing when the array would be dropped anyway.
        if (!hasRoomLocked(key, array)) return;
    }
    // Zeroed without the lock, so workers handing back large windows do not wait for each other.
    MultiArray zeroed = array;
    zeroed.fill(0);
    std::lock_guard lock(mutex_);
    // Checked again because other threads may have filled the key, or handed back the same array,
    // while the lock was free.
    if (hasRoomLocked(key, zeroed)) cache_[std::move(key)].push_back(std::move(zeroed));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::ml::MultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    // With 100 and 4 shapes each gets min(25, 5) = 5; with 30 shapes each gets 3.
    const int perShape = std::min(maxCacheSize_ / static_cast<int>(shapes.size()), kMaxPrewarmPerShape);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<MultiArray> arrays;
        try {
            for (int i = 0; i < perShape; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;  // prewarming is an optimization: a shape that cannot be made is skipped
        }
        std::lock_guard lock(mutex_);
        // Stored without the room check, in place of whatever the key held.
        cache_.insert_or_assign(CacheKey{shape, dataType}, std::move(arrays));
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

size_t MLArrayCache::heldCount(const CacheKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    return it == cache_.end() ? 0 : it->second.size();
}

size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // A function-local static, so its construction on first call is thread-safe.
    static MLArrayCache cache(100);
    return cache;
}

}  // namespace tessaro
