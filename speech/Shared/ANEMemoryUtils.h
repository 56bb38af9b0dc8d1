#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// Multi-arrays over 64-byte-aligned memory whose rows (the last dimension) are padded to a
// multiple of 16 elements, the layout prepared for the accelerator; copies between layouts,
// views without copying, and conversion to half precision. Stateless; any thread may call.
class ANEMemoryUtils {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    class ANEMemoryError : public Error {
    public:
        enum class Case { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Case kind);
        Case kind() const noexcept { return kind_; }
        bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

    private:
        Case kind_;
    };

    static size_t getElementSize(platform::ml::MultiArrayDataType dataType);

    // Innermost stride 1; the next one out is the last dimension rounded up to a multiple of 16;
    // every further one is the next inner stride times the next inner dimension. [3, 10] gives
    // [16, 1]; a one-dimensional shape is unpadded.
    static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);

    // A new array over fresh aligned memory (stride(0) × d0 elements, rounded up to whole 64-byte
    // granules, at least one) with the strides above; zeroClear fills every byte, padding
    // included. Throws allocationFailed, or the runtime's ModelError for a shape it refuses
    // (one without dimensions, a negative dimension).
    static platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                                       platform::ml::MultiArrayDataType dataType, bool zeroClear);

    // A view offset elements into the source's storage with the source's element type and the
    // given strides (default: the strides above). Throws invalidShape when offset plus the view's
    // extent (stride(0) × d0) passes the source's extent. The view shares the source's storage.
    static platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, int64_t offset,
                                                       const std::vector<int64_t>& shape,
                                                       const std::optional<std::vector<int64_t>>& strides = std::nullopt);

    // Copies every element between arrays of the same shape and element type whose innermost
    // strides are 1, whole rows at a time; padding is not copied. A breach of that contract
    // throws (invalidShape, or unsupportedDataType for different element types) and copies nothing.
    static void strideAwareCopy(const platform::ml::MultiArray& source, platform::ml::MultiArray destination);

    // A new aligned half-precision array of the source's shape holding the source's values
    // rounded to nearest even; the padding is not cleared. Throws unsupportedDataType unless the
    // source holds 32-bit floats.
    static platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& source);
};

}  // namespace tessaro
