/*
 * Keeps model input arrays in stacks keyed by element type and shape behind one mutex, so repeated
 * predictions reuse memory instead of allocating. rent pops the most recently recycled array or
 * makes a new one. recycle pushes an array back under its own type and shape, and preallocate
 * fills a stack ahead of use. Array creation and zeroing run outside the lock; only lookups and
 * stack edits are locked.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"

#include <cstring>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/TTS/Kokoro/TTSError.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// One process-wide pool, built on first use; C++ makes this function-local static initialization
// thread-safe.
KokoroSynthesizer::MultiArrayPool& KokoroSynthesizer::multiArrayPool() {
    static MultiArrayPool instance;
    return instance;
}

MultiArray KokoroSynthesizer::MultiArrayPool::makeArray(const std::vector<int64_t>& shape,
                                                        MultiArrayDataType dataType) {
    // Overflow-safe product check: before each multiply, the running product must not exceed
    // maxElementCount / dimension. For {1, 360000, 9}, 360000 ≤ 16777216 / 9 = 1864135, so the
    // total of 3,240,000 passes. For {1, 20000000}, the bound is 0 and the check throws.
    int64_t elements = 1;
    for (const int64_t dimension : shape) {
        if (dimension < 0) break;  // the runtime names the bad shape
        // A zero dimension skips the check and makes the product 0, so every later dimension
        // passes.
        if (dimension != 0 && elements > maxElementCount / dimension) {
            throw TTSError::processingFailed("Input array of shape " + platform::foundation::describeList(shape) +
                                             " exceeds " + std::to_string(maxElementCount) + " elements");
        }
        elements *= dimension;
    }
    return MultiArray(shape, dataType);
}

MultiArray KokoroSynthesizer::MultiArrayPool::rent(const std::vector<int64_t>& shape, MultiArrayDataType dataType,
                                                   bool zeroFill) {
    std::optional<MultiArray> reused;
    {
        std::lock_guard lock(mutex_);
        // The pop happens under the lock so two renters never get the same array; clearing it
        // happens afterwards, outside the lock.
        const auto found = storage_.find(MultiArrayKey(dataType, shape));
        if (found != storage_.end() && !found->second.empty()) {
            reused = std::move(found->second.back());
            found->second.pop_back();
        }
    }
    if (!reused) return makeArray(shape, dataType);  // fresh arrays are zero already
    if (zeroFill) zero(*reused);
    return std::move(*reused);
}

void KokoroSynthesizer::MultiArrayPool::recycle(MultiArray array, bool zeroFill) {
    // Zeroing before taking the lock keeps a large memset from blocking other callers.
    if (zeroFill) zero(array);
    MultiArrayKey key(array.dataType(), array.shape());
    std::lock_guard lock(mutex_);
    storage_[std::move(key)].push_back(std::move(array));
}

void KokoroSynthesizer::MultiArrayPool::preallocate(const std::vector<int64_t>& shape, MultiArrayDataType dataType,
                                                    int count, bool /*zeroFill: fresh arrays are zero*/) {
    // The method counts what is stored, makes the shortfall unlocked, then re-locks and pushes
    // only until the stack reaches count. Worked example: with count 4 and 1 stored, 3 arrays are
    // made; if a recycle raised the stack to 2 in the meantime, only 2 are pushed and the third is
    // dropped.
    if (count < 1) return;
    const MultiArrayKey key(dataType, shape);
    size_t stored = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = storage_.find(key);
        if (found != storage_.end()) stored = found->second.size();
    }
    // Made outside the lock, and added only when every one could be made.
    std::vector<MultiArray> made;
    for (size_t i = stored; i < static_cast<size_t>(count); ++i) made.push_back(makeArray(shape, dataType));
    std::lock_guard lock(mutex_);
    auto& stack = storage_[key];
    for (auto& array : made) {
        if (stack.size() >= static_cast<size_t>(count)) break;
        stack.push_back(std::move(array));
    }
}

size_t KokoroSynthesizer::MultiArrayPool::storedCount(const std::vector<int64_t>& shape,
                                                      MultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    const auto found = storage_.find(MultiArrayKey(dataType, shape));
    return found == storage_.end() ? 0 : found->second.size();
}

void KokoroSynthesizer::MultiArrayPool::zero(const MultiArray& array) {
    if (array.count() == 0) return;
    // A strided array is cleared through fill, since a memset over count elements assumes a
    // gap-free layout.
    if (!array.hasDenseStrides()) {
        MultiArray(array).fill(0);
        return;
    }
    // Every element type here has all-zero bits for zero.
    std::memset(array.dataPointer(), 0,
                static_cast<size_t>(array.count()) * platform::ml::elementSizeBytes(array.dataType()));
}

}  // namespace tessaro
