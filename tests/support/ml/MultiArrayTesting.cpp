/*
 * Builds, reads and copies multi-arrays element by element through flat-index value and setValue.
 * Tests can then state an array as a plain list of doubles and compare results the same way.
 */
#include "tests/support/ml/MultiArrayTesting.h"

#include <stdexcept>

namespace tessaro::testing {

using platform::ml::MultiArray;

MultiArray makeMultiArray(std::vector<int64_t> shape, platform::ml::MultiArrayDataType dataType,
                          const std::vector<double>& values) {
    MultiArray array(std::move(shape), dataType);
    // One value fills every element; otherwise the counts must match exactly. Shape {2,3} accepts
    // 1 or 6 values, and 4 values throws.
    if (values.size() != 1 && static_cast<int64_t>(values.size()) != array.count()) {
        throw std::invalid_argument("makeMultiArray: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(array.count()) + " elements");
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, values.size() == 1 ? values[0] : values[static_cast<size_t>(i)]);
    return array;
}

std::vector<double> multiArrayValues(const MultiArray& array) {
    std::vector<double> values;
    values.reserve(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

MultiArray cloneMultiArray(const MultiArray& array) {
    // A fresh array of the same shape and type, filled by copyElements, so the copy's storage is
    // its own.
    MultiArray copy(array.shape(), array.dataType());
    platform::ml::copyElements(array, copy);
    return copy;
}

}  // namespace tessaro::testing
