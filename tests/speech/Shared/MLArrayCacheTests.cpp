/*
 * Tests MLArrayCache, which pools multi-arrays handed back through returnArray under a key of
 * shape and data type, and hands them out again zeroed from getArray. The per-key limit is the
 * cache's total size divided by the number of keys seen, and a key emptied by getArray still
 * counts. Prewarm makes up to five arrays per shape within that limit and skips shapes that cannot
 * be made. A process-wide shared instance keeps accepting arrays handed out before a clear.
 */
#include "speech/Shared/MLArrayCache.h"

#include <gtest/gtest.h>

#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::multiArrayValues;

using tessaro::testing::f32;
constexpr auto i32 = MultiArrayDataType::int32;

TEST(MLArrayCacheTest, ReturnedArrayComesBackZeroedAsTheSameObject) {
    MLArrayCache cache;
    MultiArray array = cache.getArray({2, 20}, f32);
    // Rows lie 32 elements apart even though each holds only 20.
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{32, 1}));
    EXPECT_EQ(multiArrayValues(array), std::vector<double>(40, 0.0));
    // A miss creates a fresh zeroed array and records no key.
    EXPECT_EQ(cache.keyCount(), 0u);  // nothing stored on a miss

    array.fill(3);
    cache.returnArray(array);
    // The same object returned twice is held only once.
    cache.returnArray(array);  // handing back twice keeps it once
    EXPECT_EQ(cache.heldCount({{2, 20}, f32}), 1u);
    // A hit returns the very same object, zeroed again although it was filled with 3.
    const MultiArray again = cache.getArray({2, 20}, f32);
    EXPECT_TRUE(again.isSameObject(array));
    EXPECT_EQ(multiArrayValues(again), std::vector<double>(40, 0.0));
    // The single held array is already taken, so this call misses; a different data type is a
    // different key.
    EXPECT_FALSE(cache.getArray({2, 20}, f32).isSameObject(array));
    EXPECT_FALSE(cache.getArray({2, 20}, i32).isSameObject(array));
}

TEST(MLArrayCacheTest, PerKeyLimitShrinksWithTheNumberOfKeys) {
    MLArrayCache cache(100);
    // With one key the limit is the full 100, so the 101st returned array is dropped.
    for (int i = 0; i < 101; ++i) cache.returnArray(MultiArray({1}, f32));
    EXPECT_EQ(cache.heldCount({{1}, f32}), 100u);  // the 101st is dropped

    cache.clear();
    // Two keys share the limit: 100 / 2 = 50 each, so 10 of each type's 60 are dropped.
    for (int i = 0; i < 60; ++i) {
        cache.returnArray(MultiArray({1}, f32));
        cache.returnArray(MultiArray({1}, i32));
    }
    EXPECT_EQ(cache.heldCount({{1}, f32}), 50u);
    EXPECT_EQ(cache.heldCount({{1}, i32}), 50u);

    // A key emptied by getArray still counts: with two keys the limit stays 50.
    cache.clear();
    cache.returnArray(MultiArray({2}, f32));
    cache.getArray({2}, f32);
    for (int i = 0; i < 60; ++i) cache.returnArray(MultiArray({3}, f32));
    EXPECT_EQ(cache.keyCount(), 2u);
    EXPECT_EQ(cache.heldCount({{3}, f32}), 50u);
}

TEST(MLArrayCacheTest, PrewarmMakesUpToFiveArraysPerShape) {
    // Per shape the count is the smaller of 5 and 100 / shapes: 3 and 20 shapes give 5, 30 give 3,
    // and 101 give 0, while every shape still becomes a key.
    const std::vector<std::pair<size_t, size_t>> cases = {{3, 5}, {20, 5}, {30, 3}, {101, 0}};
    for (const auto& [shapes, perShape] : cases) {
        MLArrayCache cache(100);
        std::vector<std::pair<std::vector<int64_t>, MultiArrayDataType>> pairs;
        for (size_t i = 0; i < shapes; ++i) pairs.push_back({{1, static_cast<int64_t>(i + 1)}, f32});
        cache.prewarm(pairs);
        EXPECT_EQ(cache.keyCount(), shapes);
        for (const auto& [shape, type] : pairs) EXPECT_EQ(cache.heldCount({shape, type}), perShape) << shapes;
    }
}

TEST(MLArrayCacheTest, PrewarmSkipsPairsThatCannotBeMade) {
    MLArrayCache cache(100);
    // A shape with -1 cannot be made: it gets no arrays and no key, so four pairs leave three
    // keys.
    cache.prewarm({{{1, 240000}, f32}, {{-1}, f32}, {{2, 1, 640}, f32}, {{1}, i32}});
    EXPECT_EQ(cache.heldCount({{1, 240000}, f32}), 5u);
    EXPECT_EQ(cache.heldCount({{-1}, f32}), 0u);
    EXPECT_EQ(cache.heldCount({{2, 1, 640}, f32}), 5u);
    EXPECT_EQ(cache.heldCount({{1}, i32}), 5u);
    EXPECT_EQ(cache.keyCount(), 3u);
    // An empty prewarm adds no keys.
    cache.prewarm({});
    EXPECT_EQ(cache.keyCount(), 3u);
}

TEST(MLArrayCacheTest, ArraysHandedOutBeforeAClearMayComeBack) {
    MLArrayCache& shared = sharedMLArrayCache();
    // The shared instance keeps its state across tests, so it is cleared before and after use.
    shared.clear();
    EXPECT_EQ(&shared, &sharedMLArrayCache());
    EXPECT_EQ(shared.maxCacheSize(), 100);
    shared.prewarm({{{1}, i32}});
    const MultiArray held = shared.getArray({1}, i32);
    shared.clear();
    // Even after a clear, an array handed out earlier is accepted back and is the next one
    // getArray returns.
    shared.returnArray(held);
    EXPECT_TRUE(shared.getArray({1}, i32).isSameObject(held));
    shared.clear();
}

}  // namespace
}  // namespace tessaro
