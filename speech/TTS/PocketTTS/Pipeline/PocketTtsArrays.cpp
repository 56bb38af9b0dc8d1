/*
 * Two conversions between plain float buffers and model arrays: one reads a length-checked prefix
 * out of any array, the other builds a float32 array from a span.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"

#include <cassert>
#include <cstring>
#include <string>

#include "speech/TTS/PocketTTS/PocketTTSError.h"

namespace tessaro::pocket_tts {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

std::vector<float> readLeadingFloats(const MultiArray& array, int64_t count, std::string_view what) {
    if (count > array.count()) {
        throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(array.count()) +
                                               " values, expected at least " + std::to_string(count));
    }
    return platform::ml::leadingFloats(array, count);
}

MultiArray makeFloatArray(std::vector<int64_t> shape, std::span<const float> values) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    assert(array.count() == static_cast<int64_t>(values.size()));
    // The element-count match is asserted only in debug builds; an empty span copies nothing.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

}  // namespace tessaro::pocket_tts
