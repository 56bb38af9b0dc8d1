/*
 * Implements MultiArray as a handle over a shared Impl that records shape, strides, element type
 * and a data pointer into reference-counted Storage, so every copy of a handle and every view made
 * from it keeps the same memory alive. Each constructor and view first runs validateLayout to get
 * the element count and reach, then checks that reach against the storage the array may address.
 * Element access turns a logical position into a storage offset and converts through double. fill,
 * copyElements and leadingFloats take one contiguous run when strides are dense, and otherwise
 * walk the array row by row with forEachRow.
 */
#include "platform/ml/MultiArray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

using foundation::describeList;

// The state that one array object shares among all its handles. When the object is a view, data
// may sit past storage->base, and storageElementCount counts elements from data, not from base.
struct MultiArray::Impl {
    // Owns the memory of an array and every view into it.
    struct Storage {
        void* base = nullptr;
        Deallocator deallocator;
        // Runs when the last Impl holding this Storage is destroyed. It passes base, the start of
        // the whole allocation, so the original pointer is released even when the last holder is a
        // view that starts further in. An empty deallocator leaves the memory alone.
        ~Storage() {
            if (deallocator) deallocator(base);
        }
    };

    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    // The product of the shape, so zero when any dimension is zero.
    int64_t count = 0;
    int64_t reach = 0;  // elements from data to one past the farthest element
    void* data = nullptr;
    // The number of elements addressable from data. checkViewPlacement measures every view against
    // this value, so it also bounds views of views.
    int64_t storageElementCount = 0;
    std::shared_ptr<Storage> storage;
};

namespace {

// Serves both as the alignment passed to posix_memalign and as the unit the allocation size is
// rounded up to.
constexpr size_t kAlignmentBytes = 64;

[[noreturn]] void throwInvalid(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidArray, message);
}

// __builtin_mul_overflow returns true when the exact product does not fit int64_t. Layout
// arithmetic goes through these two helpers, so an oversized shape becomes a ModelError instead of
// wrapping around.
int64_t checkedMultiply(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throwInvalid("Multi-array size overflows");
    return result;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) throwInvalid("Multi-array size overflows");
    return result;
}

// Checks a shape and strides and returns the element count; the reach (elements from the data
// pointer to one past the farthest element) goes to reach.
int64_t validateLayout(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, int64_t& reach) {
    if (shape.empty()) throwInvalid("A multi-array needs at least one dimension, got shape []");
    if (strides.size() != shape.size()) {
        throwInvalid("Multi-array strides " + describeList(strides) + " do not match shape " + describeList(shape));
    }
    int64_t count = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Negative strides are refused, so the first element sits at offset 0 and the farthest one
        // is found by the sum below.
        if (shape[i] < 0) throwInvalid("Multi-array shape " + describeList(shape) + " has a negative dimension");
        if (strides[i] < 0) throwInvalid("Multi-array strides " + describeList(strides) + " have a negative stride");
        count = checkedMultiply(count, shape[i]);
    }
    reach = 0;
    if (count > 0) {
        // Reach is 1 + sum((shape[i]-1)*strides[i]). Shape [2,3] with strides [3,1] gives 1+3+2 =
        // 6, equal to the count. Strides [4,1] give 7, one padding element after the first row. A
        // zero-count array keeps reach 0, which also avoids a shape[i]-1 of -1.
        reach = 1;
        for (size_t i = 0; i < shape.size(); ++i) reach = checkedAdd(reach, checkedMultiply(shape[i] - 1, strides[i]));
    }
    return count;
}

// A number as element type T: half and single precision round to nearest, integers truncate
// toward zero and saturate, NaN becomes integer 0.
template <typename T>
T elementValue(double value) {
    // Half precision goes through single precision first, because toFloat16 takes a float.
    if constexpr (std::is_same_v<T, Float16>) {
        return toFloat16(static_cast<float>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        // NaN compares false against both bounds, so it must be caught before them. For int8, -200
        // gives -128, 300 gives 127, and -3.7 truncates to -3.
        if (std::isnan(value)) return 0;
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }
}

// Calls visit(offsetA, offsetB) with the storage offsets of the first element of every row (the
// last dimension) of an array of the shape, in row-major order, under two sets of strides.
template <typename Visit>
void forEachRow(const std::vector<int64_t>& shape, const std::vector<int64_t>& stridesA,
                const std::vector<int64_t>& stridesB, int64_t count, Visit visit) {
    const size_t rank = shape.size();
    std::vector<int64_t> outer(rank - 1, 0);
    // Precondition: count > 0, so every dimension, including the last, is nonzero and count /
    // shape[rank-1] is the number of rows. Shape [2,3,4] has 6 rows. Callers return early on empty
    // arrays.
    for (int64_t row = 0, rows = count / shape[rank - 1]; row < rows; ++row) {
        int64_t offsetA = 0;
        int64_t offsetB = 0;
        // Each row's two offsets are the outer indices dotted with one set of strides each. The
        // last dimension is left out because visit walks it.
        for (size_t k = 0; k + 1 < rank; ++k) {
            offsetA += outer[k] * stridesA[k];
            offsetB += outer[k] * stridesB[k];
        }
        visit(offsetA, offsetB);
        // Advance the outer indices in row-major order, the last one fastest.
        for (size_t k = rank - 1; k-- > 0;) {
            // For shape [2,3,4] the outer indices run (0,0), (0,1), (0,2), (1,0) and so on. A
            // carry resets an index to 0 and bumps the one to its left.
            if (++outer[k] < shape[k]) break;
            outer[k] = 0;
        }
    }
}

// Every element set to value, a row at a time; a dense array in one run.
template <typename T>
void fillElements(const MultiArray& array, T value) {
    T* data = static_cast<T*>(array.dataPointer());
    // With dense strides the count elements lie contiguously from the data pointer, so one fill_n
    // covers them all.
    if (array.hasDenseStrides()) {
        std::fill_n(data, array.count(), value);
        return;
    }
    const auto& shape = array.shape();
    const int64_t rowLength = shape.back();
    const int64_t inner = array.strides().back();
    forEachRow(shape, array.strides(), array.strides(), array.count(), [&](int64_t offset, int64_t) {
        T* row = data + offset;
        // An innermost stride of 1 makes each row contiguous. Otherwise elements are written inner
        // apart, and the gaps between them are untouched.
        if (inner == 1) {
            std::fill_n(row, rowLength, value);
        } else {
            for (int64_t j = 0; j < rowLength; ++j) row[j * inner] = value;
        }
    });
}

}  // namespace

std::vector<int64_t> MultiArray::denseStrides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // Built from the innermost dimension outward: shape [2,3,4] gives [12,4,1]. A zero dimension
    // counts as 1, so shape [2,0,4] gives [4,4,1] and the strides stay positive.
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = checkedMultiply(strides[i], std::max<int64_t>(shape[i], 1));
    return strides;
}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType) {
    auto strides = denseStrides(shape);
    int64_t reach = 0;
    // The count is discarded here; the delegated constructor validates the layout again and stores
    // it.
    validateLayout(shape, strides, reach);
    const auto elementSize = static_cast<int64_t>(elementSizeBytes(dataType));
    // At least one element is allocated even for an empty array, then the size is rounded up to a
    // multiple of 64. Shape [3] of float32 reaches 3 elements, or 12 bytes, and is allocated as
    // 64.
    int64_t sizeBytes = checkedMultiply(std::max<int64_t>(reach, 1), elementSize);
    sizeBytes = checkedAdd(sizeBytes, kAlignmentBytes - 1) / kAlignmentBytes * kAlignmentBytes;
    void* memory = nullptr;
    if (posix_memalign(&memory, kAlignmentBytes, static_cast<size_t>(sizeBytes)) != 0 || memory == nullptr) {
        throw ModelError(ModelError::Kind::allocationFailed,
                         "Cannot allocate " + std::to_string(sizeBytes) + " bytes for a multi-array of shape " + describeList(shape));
    }
    // owned frees the memory if the delegated constructor throws. It is released only after that
    // constructor succeeds, when the Storage deallocator has taken over ownership. The memset
    // zeroes the rounding bytes too.
    std::unique_ptr<void, decltype(&std::free)> owned(memory, &std::free);
    std::memset(memory, 0, static_cast<size_t>(sizeBytes));
    // Views may reach the array's elements, not the rounding at the end of the allocation.
    *this = MultiArray(memory, std::move(shape), dataType, std::move(strides), [](void* pointer) { std::free(pointer); }, reach);
    owned.release();
}

MultiArray::MultiArray(void* dataPointer, std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides,
                       Deallocator deallocator, std::optional<int64_t> storageElementCount)
    : impl_(std::make_shared<Impl>()) {
    int64_t reach = 0;
    // Layout, null pointer and storage bound are all checked before the Storage owner is created.
    // A throw therefore never hands the memory to the deallocator.
    const int64_t count = validateLayout(shape, strides, reach);
    if (dataPointer == nullptr) throwInvalid("A multi-array over caller memory needs a data pointer");
    // Without an explicit storage count, the array may address exactly as far as its strides
    // reach, which leaves views no room past its last element.
    const int64_t storage = storageElementCount.value_or(reach);
    if (storage < reach) {
        throwInvalid("Multi-array of shape " + describeList(shape) + " and strides " + describeList(strides) + " reaches " +
                     std::to_string(reach) + " elements, beyond its storage of " + std::to_string(storage));
    }
    auto owner = std::make_shared<Impl::Storage>();
    owner->base = dataPointer;
    owner->deallocator = std::move(deallocator);
    impl_->storage = std::move(owner);
    impl_->shape = std::move(shape);
    impl_->strides = std::move(strides);
    impl_->dataType = dataType;
    impl_->count = count;
    impl_->reach = reach;
    impl_->data = dataPointer;
    impl_->storageElementCount = storage;
}

void MultiArray::checkViewPlacement(const MultiArray& source, int64_t offsetElements, const std::vector<int64_t>& shape,
                                    const std::vector<int64_t>& strides, int64_t reach) {
    const int64_t available = source.impl_->storageElementCount;
    // The bound is tested as reach > available - offset. The earlier check offset <= available
    // keeps that difference non-negative, so no sum can overflow. With 10 elements available,
    // offset 4 allows a reach of up to 6; a reach of 7 throws.
    if (offsetElements < 0 || offsetElements > available || reach > available - offsetElements) {
        throwInvalid("A view of shape " + describeList(shape) + " and strides " + describeList(strides) + " at offset " +
                     std::to_string(offsetElements) + " reaches beyond its source's " + std::to_string(available) +
                     " elements");
    }
}

MultiArray MultiArray::view(const MultiArray& source, int64_t offsetElements, std::vector<int64_t> shape,
                            std::vector<int64_t> strides) {
    int64_t reach = 0;
    const int64_t count = validateLayout(shape, strides, reach);
    checkViewPlacement(source, offsetElements, shape, strides, reach);
    auto impl = std::make_shared<Impl>();
    // The view shares the source's Storage, so the memory lives until the last handle of either is
    // gone. The element type always comes from the source.
    impl->storage = source.impl_->storage;
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->dataType = source.impl_->dataType;
    impl->count = count;
    impl->reach = reach;
    // The offset is counted in elements and scaled to bytes here. The view's storage count shrinks
    // by the same offset, so a view of this view is bounded from its own start.
    impl->data = static_cast<char*>(source.impl_->data) +
                 offsetElements * static_cast<int64_t>(elementSizeBytes(source.impl_->dataType));
    impl->storageElementCount = source.impl_->storageElementCount - offsetElements;
    return MultiArray(std::move(impl));
}

void MultiArray::moveView(const MultiArray& source, int64_t offsetElements) {
    // Compares Storage pointers, so source may be the array this view came from or any other view
    // of the same memory.
    if (impl_->storage != source.impl_->storage) {
        throwInvalid("A multi-array can only be moved within the storage it shares");
    }
    // Every check runs before impl_ changes, so a throw leaves the view where it was. Shape,
    // strides and reach are reused unchanged.
    checkViewPlacement(source, offsetElements, impl_->shape, impl_->strides, impl_->reach);
    impl_->data = static_cast<char*>(source.impl_->data) +
                  offsetElements * static_cast<int64_t>(elementSizeBytes(impl_->dataType));
    impl_->storageElementCount = source.impl_->storageElementCount - offsetElements;
}

const std::vector<int64_t>& MultiArray::shape() const { return impl_->shape; }
const std::vector<int64_t>& MultiArray::strides() const { return impl_->strides; }
MultiArrayDataType MultiArray::dataType() const { return impl_->dataType; }
int64_t MultiArray::count() const { return impl_->count; }
void* MultiArray::dataPointer() const { return impl_->data; }
int64_t MultiArray::storageElementCount() const { return impl_->storageElementCount; }

bool MultiArray::hasDenseStrides() const {
    // Strides of dimensions of size 0 or 1 never matter for addressing.
    int64_t expected = 1;
    for (size_t i = impl_->shape.size(); i-- > 0;) {
        // Walks from the innermost dimension, building the dense stride as the product of the
        // sizes inside it. Shape [2,1,3] with strides [3,7,1] still counts as dense, because the
        // size-1 dimension is skipped.
        if (impl_->shape[i] > 1 && impl_->strides[i] != expected) return false;
        expected *= impl_->shape[i];
    }
    return true;
}

void MultiArray::requireDataType(MultiArrayDataType dataType) const {
    if (dataType != impl_->dataType) {
        throwInvalid(std::string("Multi-array holds ") + dataTypeName(impl_->dataType) + " elements, not " +
                     dataTypeName(dataType));
    }
}

int64_t MultiArray::storageOffset(int64_t linearIndex) const {
    // Passing the range check means count > 0, so no dimension is zero and the modulo below never
    // divides by zero.
    if (linearIndex < 0 || linearIndex >= impl_->count) {
        throwInvalid("Index " + std::to_string(linearIndex) + " is out of range for a multi-array of " +
                     std::to_string(impl_->count) + " elements");
    }
    int64_t offset = 0;
    // Peels indices off from the innermost dimension. For shape [2,3], strides [4,1] and index 4:
    // 4%3 = 1 times 1, then 1%2 = 1 times 4, giving offset 5.
    for (size_t i = impl_->shape.size(); i-- > 0;) {
        offset += (linearIndex % impl_->shape[i]) * impl_->strides[i];
        linearIndex /= impl_->shape[i];
    }
    return offset;
}

int64_t MultiArray::storageOffset(const std::vector<int64_t>& indices) const {
    bool valid = indices.size() == impl_->shape.size();
    int64_t offset = 0;
    // A number of indices that differs from the rank fails before any index is read. Otherwise the
    // loop stops at the first index outside its dimension.
    for (size_t i = 0; valid && i < indices.size(); ++i) {
        valid = indices[i] >= 0 && indices[i] < impl_->shape[i];
        offset += indices[i] * impl_->strides[i];
    }
    if (!valid) {
        throwInvalid("Indices " + describeList(indices) + " are out of range for a multi-array of shape " +
                     describeList(impl_->shape));
    }
    return offset;
}

double MultiArray::valueAtOffset(int64_t offset) const {
    // The offset is in elements and is scaled by the element size to bytes. Callers pass offsets
    // already checked by storageOffset.
    const void* element = static_cast<const char*>(impl_->data) + offset * static_cast<int64_t>(elementSizeBytes(impl_->dataType));
    switch (impl_->dataType) {
        case MultiArrayDataType::float16: return toFloat(*static_cast<const Float16*>(element));
        case MultiArrayDataType::float32: return *static_cast<const float*>(element);
        case MultiArrayDataType::float64: return *static_cast<const double*>(element);
        case MultiArrayDataType::int8: return *static_cast<const int8_t*>(element);
        case MultiArrayDataType::int32: return *static_cast<const int32_t*>(element);
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

void MultiArray::setValueAtOffset(int64_t offset, double value) {
    void* element = static_cast<char*>(impl_->data) + offset * static_cast<int64_t>(elementSizeBytes(impl_->dataType));
    switch (impl_->dataType) {
        case MultiArrayDataType::float16: *static_cast<Float16*>(element) = elementValue<Float16>(value); break;
        case MultiArrayDataType::float32: *static_cast<float*>(element) = elementValue<float>(value); break;
        case MultiArrayDataType::float64: *static_cast<double*>(element) = elementValue<double>(value); break;
        case MultiArrayDataType::int8: *static_cast<int8_t*>(element) = elementValue<int8_t>(value); break;
        case MultiArrayDataType::int32: *static_cast<int32_t*>(element) = elementValue<int32_t>(value); break;
    }
}

double MultiArray::value(int64_t linearIndex) const { return valueAtOffset(storageOffset(linearIndex)); }
double MultiArray::value(const std::vector<int64_t>& indices) const { return valueAtOffset(storageOffset(indices)); }
void MultiArray::setValue(int64_t linearIndex, double value) { setValueAtOffset(storageOffset(linearIndex), value); }
void MultiArray::setValue(const std::vector<int64_t>& indices, double value) {
    setValueAtOffset(storageOffset(indices), value);
}

void MultiArray::fill(double value) {
    // Empty arrays return here. forEachRow needs this, or it would divide by a zero last
    // dimension.
    if (impl_->count == 0) return;
    switch (impl_->dataType) {
        // The number is converted to the element type once, then that one value is written to
        // every element.
        case MultiArrayDataType::float16: fillElements(*this, elementValue<Float16>(value)); break;
        case MultiArrayDataType::float32: fillElements(*this, elementValue<float>(value)); break;
        case MultiArrayDataType::float64: fillElements(*this, elementValue<double>(value)); break;
        case MultiArrayDataType::int8: fillElements(*this, elementValue<int8_t>(value)); break;
        case MultiArrayDataType::int32: fillElements(*this, elementValue<int32_t>(value)); break;
    }
}

void copyElements(const MultiArray& source, MultiArray destination) {
    // Both checks run before any write, so a mismatch leaves destination untouched. destination is
    // a handle sharing the caller's array, so the writes reach the caller's storage.
    if (source.shape() != destination.shape() || source.dataType() != destination.dataType()) {
        throwInvalid(std::string("Cannot copy a ") + dataTypeName(source.dataType()) + " multi-array of shape " +
                     describeList(source.shape()) + " into a " + dataTypeName(destination.dataType()) + " one of shape " +
                     describeList(destination.shape()));
    }
    const int64_t count = source.count();
    if (count == 0) return;
    const auto elementSize = static_cast<int64_t>(elementSizeBytes(source.dataType()));
    const auto* from = static_cast<const char*>(source.dataPointer());
    auto* to = static_cast<char*>(destination.dataPointer());
    if (source.hasDenseStrides() && destination.hasDenseStrides()) {
        // Two dense arrays of one shape and type each occupy count*elementSize contiguous bytes.
        // memmove tolerates overlap, and the copy is skipped when both start at the same address.
        if (from != to) std::memmove(to, from, static_cast<size_t>(count * elementSize));
        return;
    }
    const auto& shape = source.shape();
    const int64_t rowLength = shape.back();
    const int64_t sourceInner = source.strides().back();
    const int64_t destinationInner = destination.strides().back();
    // A row of length 1 is contiguous whatever its stride. Whole rows move at once only when both
    // sides are contiguous; otherwise elements move one at a time, each side stepping by its own
    // inner stride.
    const bool rowsContiguous = (sourceInner == 1 || rowLength == 1) && (destinationInner == 1 || rowLength == 1);
    forEachRow(shape, source.strides(), destination.strides(), count, [&](int64_t sourceOffset, int64_t destinationOffset) {
        if (rowsContiguous) {
            std::memmove(to + destinationOffset * elementSize, from + sourceOffset * elementSize,
                         static_cast<size_t>(rowLength * elementSize));
        } else {
            for (int64_t j = 0; j < rowLength; ++j) {
                std::memmove(to + (destinationOffset + j * destinationInner) * elementSize,
                             from + (sourceOffset + j * sourceInner) * elementSize, static_cast<size_t>(elementSize));
            }
        }
    });
}

std::vector<float> leadingFloats(const MultiArray& array, int64_t count) {
    if (count < 0 || count > array.count()) throw std::out_of_range("leadingFloats: count beyond the array");
    std::vector<float> values(static_cast<size_t>(count));
    if (count == 0) return values;
    // With dense strides, index order equals memory order, so the first count values are the first
    // count elements in storage.
    if (array.hasDenseStrides() && array.dataType() == MultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (array.hasDenseStrides() && array.dataType() == MultiArrayDataType::float16) {
        convertFloat16ToFloat(array.data<Float16>(), values.data(), values.size());
    } else {
        // Other layouts and types go through value(i), which honours the strides and converts from
        // double to float.
        for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

}  // namespace platform::ml
