#include "speech/Shared/MLMultiArrayExtensions.h"

#include <algorithm>

#include "platform/ml/MultiArrayDataType.h"

namespace tessaro {

using platform::ml::MultiArrayDataType;

namespace {

template <typename T>
void fillRun(platform::ml::MultiArray& array, double value) {
    if (array.count() == 0) return;
    // The first element takes the runtime's conversion (rounding, or truncation and saturation);
    // the run stops at the end of the storage, whatever the strides.
    array.setValue(0, value);
    const T converted = array.data<T>()[0];
    std::fill_n(array.data<T>(), std::min(array.count(), array.storageElementCount()), converted);
}

}  // namespace

void reset(platform::ml::MultiArray array, double value) {
    switch (array.dataType()) {
        case MultiArrayDataType::float32: fillRun<float>(array, value); break;
        case MultiArrayDataType::int32: fillRun<int32_t>(array, value); break;
        default: break;
    }
}

void prefetchToNeuralEngine(const platform::ml::MultiArray& array) {
    if (array.count() <= 0) return;
    volatile double first = array.value(0);
    volatile double last = array.value(array.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace tessaro
