/*
 * LSEENDInput's arrays are allocated once with fixed shapes from the metadata and refilled for
 * each chunk. featureValue maps the model's input names to those arrays or to the state's tensors.
 */
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"

#include <algorithm>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

namespace tessaro {

using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

void copyIntoInputArray(std::span<const float> values, const MultiArray& array) {
    const auto count = static_cast<int64_t>(values.size());
    if (count != array.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(count) +
                                            " expected=" + std::to_string(array.count()));
    }
    std::copy(values.begin(), values.end(), array.data<float>());
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures({1, metadata.melFrames(), metadata.nMels}, MultiArrayDataType::float32),
      decoderMask({metadata.chunkSize}, MultiArrayDataType::float32) {}

std::vector<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return FeatureValue(melFeatures);
    if (name == "valid_mask") return FeatureValue(decoderMask);
    std::optional<FeatureValue> value;
    // State names are resolved by walking every state tensor and comparing its name.
    state.forEachTensor([&](const char* stateName, const MultiArray& tensor) {
        if (name == stateName) value = FeatureValue(tensor);
    });
    return value;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatureValues, std::span<const float> decoderMaskValues,
                             std::optional<int64_t> warmup) {
    // The mask is copied first. A feature-size mismatch therefore throws after the mask has
    // already been overwritten, with warmupFrames unchanged.
    copyIntoInputArray(decoderMaskValues, decoderMask);
    copyIntoInputArray(melFeatureValues, melFeatures);
    // == 0 holds for both signed zeros.
    warmupFrames = warmup ? *warmup
                          : static_cast<int64_t>(std::count_if(decoderMaskValues.begin(), decoderMaskValues.end(),
                                                               [](float value) { return value == 0.0f; }));
}

}  // namespace tessaro
