#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

namespace tessaro {

// A pool key: element type (its raw value) and shape.
struct KokoroSynthesizer::MultiArrayKey {
    int32_t dataTypeRawValue = 0;
    std::vector<int64_t> shape;

    MultiArrayKey(platform::ml::MultiArrayDataType dataType, std::vector<int64_t> shape)
        : dataTypeRawValue(platform::ml::rawValue(dataType)), shape(std::move(shape)) {}
    friend bool operator==(const MultiArrayKey&, const MultiArrayKey&) = default;
    friend auto operator<=>(const MultiArrayKey&, const MultiArrayKey&) = default;
};

// Model input arrays recycled by element type and shape, so the fixed-shape Kokoro inputs are
// allocated once. Stacks only grow; nothing is given back. Any thread: operations run one at a
// time, and an array belongs to one caller between rent and recycle.
class KokoroSynthesizer::MultiArrayPool {
public:
    // The biggest array the pool makes, in elements: its shapes come from model descriptions,
    // which are outside input (the 15-second model's noise is 3,240,000 elements).
    static constexpr int64_t maxElementCount = int64_t{1} << 24;

    // A new zero-filled dense array. Throws TTSError::processingFailed for a shape of more than
    // maxElementCount elements, and the runtime's ModelError for a shape it refuses.
    static platform::ml::MultiArray makeArray(const std::vector<int64_t>& shape,
                                              platform::ml::MultiArrayDataType dataType);

    // The array returned last under this key (last in, first out), else a new one; cleared when
    // zeroFill is set.
    platform::ml::MultiArray rent(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType,
                                  bool zeroFill);
    // Clears the array when zeroFill is set, then keeps it under its own type and shape.
    void recycle(platform::ml::MultiArray array, bool zeroFill);
    // Tops the key's stack up to count arrays (nothing for count < 1). A failure to make one
    // leaves the stack as it was.
    void preallocate(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType, int count,
                     bool zeroFill);

    // The number of arrays kept under the key.
    size_t storedCount(const std::vector<int64_t>& shape, platform::ml::MultiArrayDataType dataType) const;

private:
    static void zero(const platform::ml::MultiArray& array);

    mutable std::mutex mutex_;
    std::map<MultiArrayKey, std::vector<platform::ml::MultiArray>> storage_;
};

}  // namespace tessaro
