#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/ml/Float16.h"
#include "platform/ml/MultiArrayDataType.h"

namespace platform::ml {

// The element type that stores T.
template <typename T>
constexpr MultiArrayDataType multiArrayDataTypeOf() {
    if constexpr (std::is_same_v<T, Float16>) {
        return MultiArrayDataType::float16;
    } else if constexpr (std::is_same_v<T, float>) {
        return MultiArrayDataType::float32;
    } else if constexpr (std::is_same_v<T, double>) {
        return MultiArrayDataType::float64;
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return MultiArrayDataType::int8;
    } else {
        static_assert(std::is_same_v<T, int32_t>, "no multi-array element type stores this type");
        return MultiArrayDataType::int32;
    }
}

// An n-dimensional array of numbers: element type, shape and strides (both counted in elements,
// outermost first) over storage that is either owned or the caller's.
//
// MultiArray is a handle: copies share one array object (shape, strides and storage), so an
// array kept in a pool or a decoder state is the identical object for every holder. Contents are
// not guarded; callers that share an array must not write it while another thread reads it.
// Handle operations (copying, reading the shape) may be used from any thread.
class MultiArray {
public:
    // Called once with the data pointer when the last holder lets go of caller memory.
    using Deallocator = std::function<void(void* dataPointer)>;

    // A dense row-major array over fresh zero-filled memory aligned to 64 bytes. Throws
    // ModelError for a shape without dimensions, a negative dimension or an oversized array.
    MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);

    // An array over caller memory with explicit strides. The deallocator, if any, is called when
    // the array object goes away; when this constructor throws it is not called and the memory
    // stays the caller's. storageElementCount is the number of elements addressable from
    // dataPointer (default: as far as the strides reach); every element must lie within it.
    MultiArray(void* dataPointer, std::vector<int64_t> shape, MultiArrayDataType dataType,
               std::vector<int64_t> strides, Deallocator deallocator = {},
               std::optional<int64_t> storageElementCount = std::nullopt);

    // A view offsetElements into the source's storage, of the source's element type, with the
    // given shape and strides. It shares (and so keeps alive) the source's storage; nothing is
    // copied. Throws ModelError when the view would reach outside that storage.
    static MultiArray view(const MultiArray& source, int64_t offsetElements, std::vector<int64_t> shape,
                           std::vector<int64_t> strides);

    // Moves this view to offsetElements into source's storage, keeping its shape and strides, as
    // if it were made again by view(source, offsetElements, shape(), strides()): one array object
    // steps through a larger one (a frame at a time) without a new object per step. Every handle
    // of this array sees the move, so nobody may be reading it meanwhile. Throws ModelError, and
    // stays where it was, when this array does not share source's storage or would reach outside it.
    void moveView(const MultiArray& source, int64_t offsetElements);

    // Row-major strides of a dense array of this shape.
    static std::vector<int64_t> denseStrides(const std::vector<int64_t>& shape);

    const std::vector<int64_t>& shape() const;
    const std::vector<int64_t>& strides() const;
    MultiArrayDataType dataType() const;
    int64_t count() const;
    // First element; the storage holds storageElementCount() elements from here. Valid while
    // any handle of the array (or of a view into it) lives.
    void* dataPointer() const;
    int64_t storageElementCount() const;
    // Typed data pointer; throws ModelError when T is not the element type.
    template <typename T>
    T* data() const {
        requireDataType(multiArrayDataTypeOf<T>());
        return static_cast<T*>(dataPointer());
    }

    // True when the strides are the row-major strides of the shape.
    bool hasDenseStrides() const;
    // True when both handles are the one array object.
    bool isSameObject(const MultiArray& other) const { return impl_ == other.impl_; }

    // Elements by logical position: a linear index in row-major order of the shape, or one index
    // per dimension; both honour the strides. Out-of-range positions throw ModelError.
    int64_t storageOffset(int64_t linearIndex) const;
    int64_t storageOffset(const std::vector<int64_t>& indices) const;

    // Any element as a number, whatever the element type. Writing converts to the element type:
    // to half or single precision by rounding to nearest, to an integer by truncation toward
    // zero, saturating at the type's range, with NaN written as 0.
    double value(int64_t linearIndex) const;
    double value(const std::vector<int64_t>& indices) const;
    void setValue(int64_t linearIndex, double value);
    void setValue(const std::vector<int64_t>& indices, double value);

    // Every element set to the number (through the strides; padding is left alone).
    void fill(double value);

private:
    struct Impl;
    explicit MultiArray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    void requireDataType(MultiArrayDataType dataType) const;
    // Checks that a view of this shape and strides (reaching `reach` elements) at offsetElements
    // into source lies inside its storage.
    static void checkViewPlacement(const MultiArray& source, int64_t offsetElements, const std::vector<int64_t>& shape,
                                   const std::vector<int64_t>& strides, int64_t reach);
    double valueAtOffset(int64_t offset) const;
    void setValueAtOffset(int64_t offset, double value);

    std::shared_ptr<Impl> impl_;
};

// Copies every element of source into destination, honouring both arrays' strides (whole rows
// at a time where the innermost strides are 1); padding between rows is not touched. Shapes and
// element types must match, else ModelError and nothing is copied. Overlapping storage is safe
// only when both arrays have the same layout.
void copyElements(const MultiArray& source, MultiArray destination);

// The first `count` values in index order as floats (count <= array.count()): one copy or one
// half-float conversion when the array is dense, value by value otherwise.
std::vector<float> leadingFloats(const MultiArray& array, int64_t count);

}  // namespace platform::ml
