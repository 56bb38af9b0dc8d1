#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/MultiArray.h"

// Moving floats between the PocketTTS pipeline and model arrays.
namespace tessaro::pocket_tts {

// The first `count` elements in row-major order (through the strides) as 32-bit floats, whatever
// the element type. Throws PocketTTSError::processingFailed naming `what` when the array holds
// fewer elements, so a short model output is never read past its end.
std::vector<float> readLeadingFloats(const platform::ml::MultiArray& array, int64_t count, std::string_view what);

// A dense 32-bit float array of the shape holding the values, which must number the shape's
// element count.
platform::ml::MultiArray makeFloatArray(std::vector<int64_t> shape, std::span<const float> values);

}  // namespace tessaro::pocket_tts
