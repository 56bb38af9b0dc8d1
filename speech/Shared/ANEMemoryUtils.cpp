/*
 * Builds accelerator-friendly multi-arrays. calculateOptimalStrides lays out padded rows, and
 * createAlignedArray allocates 64-byte-aligned memory sized from those strides and hands it to a
 * MultiArray that frees it. createZeroCopyView and convertToFloat16 reuse the same stride rule for
 * views and half-precision copies. Sizes are measured as stride(0) × d0 elements with checked
 * arithmetic, so an overflowing shape becomes allocationFailed or invalidShape instead of a
 * wrapped size. Errors carry only their case, rendered as a generic numbered message.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

std::string describeCase(ANEMemoryUtils::ANEMemoryError::Case kind) {
    // Without texts of its own the error reads like any other uncoded error of the package.
    return "The operation couldn\xE2\x80\x99t be completed. (Tessaro.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(kind)) + ".)";
}

// stride(0) × d0 in elements, 0 for no dimensions; nothing when it overflows or is negative.
std::optional<int64_t> extentOf(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // A shape without dimensions, or missing strides, spans nothing.
    if (shape.empty() || strides.empty()) return 0;
    int64_t extent = 0;
    // Example: shape [3, 10] with strides [16, 1] gives 48, which also covers the padding of the
    // last row.
    if (__builtin_mul_overflow(strides[0], shape[0], &extent) || extent < 0) return std::nullopt;
    return extent;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case kind) : Error(describeCase(kind)), kind_(kind) {}

size_t ANEMemoryUtils::getElementSize(MultiArrayDataType dataType) { return platform::ml::elementSizeBytes(dataType); }

std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
    const size_t rank = shape.size();
    std::vector<int64_t> strides(rank, 1);
    if (rank >= 2) {
        // Rounds up to the tile: 10 becomes (10 + 15) / 16 × 16 = 16, 16 stays 16 and 0 stays 0.
        strides[rank - 2] = (shape[rank - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
        // Runs from the third-innermost stride outwards, and not at all for rank 2; [2, 3, 10]
        // gives [48, 16, 1].
        for (size_t i = rank - 2; i-- > 0;) {
            // Saturates instead of overflowing; such a size can never be allocated anyway.
            if (__builtin_mul_overflow(strides[i + 1], shape[i + 1], &strides[i])) strides[i] = INT64_MAX;
        }
    }
    return strides;
}

MultiArray ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType,
                                              bool zeroClear) {
    const auto strides = calculateOptimalStrides(shape);
    const auto elementSize = static_cast<int64_t>(getElementSize(dataType));
    // A negative dimension gives no sensible size; the runtime refuses the shape below.
    const bool hasNegativeDimension = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
    const auto extent = extentOf(shape, strides);
    // A negative dimension is sized as 0 so allocation still succeeds and the MultiArray
    // constructor is the one that rejects the shape; an overflowing extent becomes -1 and fails
    // just below.
    const int64_t elements = hasNegativeDimension ? 0 : extent.value_or(-1);
    int64_t sizeBytes = 0;
    // The INT64_MAX margin keeps the rounding up to 64 bytes from overflowing.
    if (elements < 0 || __builtin_mul_overflow(elements, elementSize, &sizeBytes) || sizeBytes > INT64_MAX - aneAlignment) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
    // Example: [3, 10] float32 is 48 × 4 = 192 bytes, already whole granules; as float16 it is 96
    // bytes, rounded up to 128.
    sizeBytes = (sizeBytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    // An empty extent still gets one granule, since posix_memalign may return null for 0 bytes.
    if (sizeBytes == 0) sizeBytes = aneAlignment;

    void* memory = nullptr;
    if (posix_memalign(&memory, aneAlignment, static_cast<size_t>(sizeBytes)) != 0 || memory == nullptr) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
    // The unique_ptr frees the block if the MultiArray constructor throws; release hands ownership
    // to the array's deleter only once the array exists.
    std::unique_ptr<void, decltype(&std::free)> owned(memory, &std::free);
    if (zeroClear) std::memset(memory, 0, static_cast<size_t>(sizeBytes));
    // sizeBytes / elementSize is the whole allocation in elements, so 128 bytes of float16 gives
    // 64, more than the 30 elements of [3, 10].
    MultiArray array(memory, shape, dataType, strides, [](void* pointer) { std::free(pointer); }, sizeBytes / elementSize);
    owned.release();
    return array;
}

MultiArray ANEMemoryUtils::createZeroCopyView(const MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                                              const std::optional<std::vector<int64_t>>& strides) {
    // Explicit strides are used as given; only the extent check below bounds them.
    const auto viewStrides = strides.value_or(calculateOptimalStrides(shape));
    const auto viewExtent = extentOf(shape, viewStrides);
    const auto sourceExtent = extentOf(source.shape(), source.strides());
    int64_t end = 0;
    // Example: source [4, 10] has strides [16, 1] and extent 64, and view [2, 10] has extent 32,
    // so offset 32 ends at 64 and passes while offset 33 throws.
    if (offset < 0 || !viewExtent || !sourceExtent || __builtin_add_overflow(offset, *viewExtent, &end) ||
        end > *sourceExtent) {
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    return MultiArray::view(source, offset, shape, viewStrides);
}

void ANEMemoryUtils::strideAwareCopy(const MultiArray& source, MultiArray destination) {
    // The type is checked first, so arrays differing in both type and shape report
    // unsupportedDataType.
    if (source.dataType() != destination.dataType()) throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    // Only innermost strides must be 1; outer strides may differ, so a padded array can be copied
    // into a dense one of the same shape.
    if (source.shape() != destination.shape() || source.strides().back() != 1 || destination.strides().back() != 1) {
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    }
    platform::ml::copyElements(source, destination);
}

MultiArray ANEMemoryUtils::convertToFloat16(const MultiArray& source) {
    if (source.dataType() != MultiArrayDataType::float32) throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    // No zero-clear, because every element is written below; the padding keeps whatever the
    // allocation held.
    MultiArray result = createAlignedArray(source.shape(), MultiArrayDataType::float16, false);
    const float* from = source.data<float>();
    platform::ml::Float16* to = result.data<platform::ml::Float16>();
    // The bulk conversion needs both layouts dense; an aligned result whose last dimension is not
    // a multiple of 16, such as [3, 10], is padded and takes the element loop.
    if (source.hasDenseStrides() && result.hasDenseStrides()) {
        platform::ml::convertFloatToFloat16(from, to, static_cast<size_t>(source.count()));
    } else {
        for (int64_t i = 0; i < source.count(); ++i) {
            // storageOffset maps each logical index to its possibly padded position, separately
            // for each array.
            to[result.storageOffset(i)] = platform::ml::toFloat16(from[source.storageOffset(i)]);
        }
    }
    return result;
}

}  // namespace tessaro
