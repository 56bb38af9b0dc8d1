/*
 * Exercises ANEMemoryOptimizer's keyed buffer pool, its zero-copy views and its bulk copy into
 * arrays. A pooled buffer is reused only while both shape and data type match. A mismatch or
 * initializePooledBuffer replaces the pooled array, and clearBufferPool empties the pool. Array
 * construction failures surface as DiarizerError memoryAllocationFailed and leave the pool
 * unchanged, while out-of-range views or copy offsets surface as invalidArrayBounds. isSameObject
 * checks identity, so sharing is observed directly rather than inferred from equal contents.
 */
#include "speech/Shared/ANEMemoryOptimizer.h"

#include <thread>

#include <gtest/gtest.h>

#include "speech/Diarizer/DiarizerError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::makeMultiArray;
using testing::multiArrayValues;

using tessaro::testing::f32;

// Walks one key through its life. A hit returns the same array with its contents kept. A new shape
// or type replaces the entry, and the replaced array lives on as long as a caller holds it.
TEST(ANEMemoryOptimizerTest, PooledBufferIsOneObjectPerKeyUntilReplaced) {
    ANEMemoryOptimizer optimizer;
    MultiArray first = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, f32);
    // A row of 128 is already a multiple of 16, so the {1, 128} buffer gets no padding and its
    // strides are {128, 1}.
    EXPECT_EQ(first.strides(), (std::vector<int64_t>{128, 1}));
    first.setValue(3, 1.5);
    const MultiArray again = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, f32);
    EXPECT_TRUE(again.isSameObject(first));
    EXPECT_EQ(again.value(3), 1.5);  // previous contents stay

    // Same key but a different shape is a miss. It creates a new array and evicts the old one from
    // the pool.
    const MultiArray reshaped = optimizer.getPooledBuffer("vad_hidden_state", {2, 64}, f32);
    EXPECT_FALSE(reshaped.isSameObject(first));
    EXPECT_TRUE(optimizer.getPooledBuffer("vad_hidden_state", {2, 64}, f32).isSameObject(reshaped));
    // The pool now holds only the new array; the old one lives on with its holder.
    EXPECT_FALSE(optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, f32).isSameObject(first));
    EXPECT_EQ(first.value(3), 1.5);
    // Differing only in data type, float16 versus f32, is also a miss.
    EXPECT_FALSE(optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MultiArrayDataType::float16).isSameObject(first));

    // After clearing, the lookup must build a fresh array.
    optimizer.clearBufferPool();
    EXPECT_FALSE(optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, MultiArrayDataType::float16).isSameObject(first));
    // initializePooledBuffer installs a new array even when one of identical shape and type is
    // already pooled. The second call therefore drops the array the first one produced.
    optimizer.initializePooledBuffer("k", {4}, f32);
    const MultiArray initialized = optimizer.getPooledBuffer("k", {4}, f32);
    optimizer.initializePooledBuffer("k", {4}, f32);
    EXPECT_FALSE(optimizer.getPooledBuffer("k", {4}, f32).isSameObject(initialized));
}

// Four threads request one key at once, and all must receive the same array. This holds only if
// lookup and creation happen as a single step per key.
TEST(ANEMemoryOptimizerTest, CallersAskingForOneKeyAtOnceShareOneArray) {
    ANEMemoryOptimizer optimizer;
    // Each thread writes only its own slot, so the vector needs no lock. The slots start empty
    // until their thread finishes.
    std::vector<std::optional<MultiArray>> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = optimizer.getPooledBuffer("shared", {1, 4160}, f32); });
    }
    // All threads are joined before any result is read, so every slot is filled.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_TRUE(result->isSameObject(*results[0]));
}

// The shapes tried are empty, negative, and 2^40 by 2^30, which is 2^70 elements and beyond a
// 64-bit count. All three entry points must report memoryAllocationFailed for each shape.
TEST(ANEMemoryOptimizerTest, FailuresToMakeAnArrayBecomeMemoryAllocationFailed) {
    ANEMemoryOptimizer optimizer;
    const MultiArray kept = optimizer.getPooledBuffer("k", {4}, f32);
    const std::vector<std::vector<int64_t>> shapes = {{}, {-1}, {int64_t{1} << 40, int64_t{1} << 30}};
    for (const auto& shape : shapes) {
        testing::expectErrorCase<DiarizerError>(DiarizerError::Case::memoryAllocationFailed, [&] { optimizer.createAlignedArray(shape, f32); });
        testing::expectErrorCase<DiarizerError>(DiarizerError::Case::memoryAllocationFailed, [&] { optimizer.getPooledBuffer("k", shape, f32); });
        testing::expectErrorCase<DiarizerError>(DiarizerError::Case::memoryAllocationFailed,
                            [&] { optimizer.initializePooledBuffer("k", shape, f32); });
    }
    // A failed getPooledBuffer or initializePooledBuffer left the earlier "k" array in place.
    EXPECT_TRUE(optimizer.getPooledBuffer("k", {4}, f32).isSameObject(kept));  // no failure changed the pool
}

// Views write through to their source and must lie within it. The bound uses the padded strides
// the view receives, not just its element count.
TEST(ANEMemoryOptimizerTest, ViewsStayInsideTheirSource) {
    ANEMemoryOptimizer optimizer;
    const MultiArray source = optimizer.createAlignedArray({1024}, f32);
    // Offset 768 plus 256 elements ends exactly at element 1024, so the view fits. Index 255 of
    // the view is element 1023 of the source.
    MultiArray tail = optimizer.createZeroCopyView(source, {256}, 768);
    tail.setValue(255, 5);
    EXPECT_EQ(source.value(1023), 5.0);
    testing::expectErrorCase<DiarizerError>(DiarizerError::Case::invalidArrayBounds, [&] { optimizer.createZeroCopyView(source, {256}, 769); });
    // A negative offset is rejected just like one that overruns.
    testing::expectErrorCase<DiarizerError>(DiarizerError::Case::invalidArrayBounds, [&] { optimizer.createZeroCopyView(source, {4}, -1); });

    // 30 elements fit in 40 by count, but rows padded to 16 would reach element 42.
    const MultiArray small = optimizer.createAlignedArray({40}, f32);
    // A {2, 10} view gets rows padded to 16, so row 1 starts at element 16 of the source.
    MultiArray rows = optimizer.createZeroCopyView(small, {2, 10}, 0);
    EXPECT_EQ(rows.strides(), (std::vector<int64_t>{16, 1}));
    // Index [1, 9] maps to 1 × 16 + 9 = 25 in the source.
    rows.setValue({1, 9}, 7);
    EXPECT_EQ(small.value(25), 7.0);
    testing::expectErrorCase<DiarizerError>(DiarizerError::Case::invalidArrayBounds, [&] { optimizer.createZeroCopyView(small, {3, 10}, 0); });
}

// The destination is five f32 elements prefilled with 9. The copy starts at offset and writes as
// many values as fit. With pad set, it zeroes the slots after the copied run. For {1, 2} at offset
// 1 with padding, slots 1 and 2 get 1 and 2, slots 3 and 4 become 0, and slot 0 keeps 9.
TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesWhatFitsAndPadsOnRequest) {
    struct Case {
        const char* name;
        std::vector<float> values;
        int64_t offset;
        bool pad;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"more values than room", {1, 2, 3, 4, 5}, 3, false, {9, 9, 9, 1, 2}},
        {"short source padded", {1, 2}, 1, true, {9, 1, 2, 0, 0}},
        {"short source unpadded", {1, 2}, 1, false, {9, 1, 2, 9, 9}},
        {"offset at the end", {1}, 5, true, {9, 9, 9, 9, 9}},
        {"empty source padded", {}, 0, true, {0, 0, 0, 0, 0}},
    };
    ANEMemoryOptimizer optimizer;
    for (const auto& c : cases) {
        const MultiArray destination = makeMultiArray({5}, f32, {9});
        // A fresh destination per case keeps cases independent.
        optimizer.optimizedCopy(c.values, destination, c.offset, c.pad);
        EXPECT_EQ(multiArrayValues(destination), c.expected) << c.name;
    }
    // A float16 destination is left all 9s, with no error, even with padding requested.
    const MultiArray half = makeMultiArray({5}, MultiArrayDataType::float16, {9});
    optimizer.optimizedCopy(std::vector<float>{1, 2}, half, 0, true);
    EXPECT_EQ(multiArrayValues(half), std::vector<double>(5, 9.0));
    // Offset 6 on five elements is out of bounds. Offset 5, which is exactly the end, was accepted
    // above as an empty write.
    testing::expectErrorCase<DiarizerError>(DiarizerError::Case::invalidArrayBounds,
                        [&] { optimizer.optimizedCopy(std::vector<float>{1}, makeMultiArray({5}, f32, {0}), 6, false); });
}

}  // namespace
}  // namespace tessaro
