#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/LSEENDState.h"

namespace tessaro {

// The inputs of one LS-EEND prediction: a window of feature frames, the decoder mask of the
// chunk's output frames and the recurrent state, which the prediction replaces by its outputs.
// Not locked: its owner serialises access.
class LSEENDInput final : public platform::ml::FeatureProvider {
public:
    // A fresh zero state when none is given.
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    std::vector<std::string> featureNames() const override;
    // "features", the six state names and "valid_mask"; nothing for any other name.
    std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

    // Copies both buffers in; a buffer whose length differs from its array's element count throws
    // LSEENDError::invalidInputSize. Without warmupFrames, the mask's zero entries are counted.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int64_t> warmupFrames = std::nullopt);
    void resetState() { state.reset(); }

    LSEENDState state;
    platform::ml::MultiArray melFeatures;  // [1, melFrames, nMels], frame-major
    platform::ml::MultiArray decoderMask;  // [chunkSize]: 1 counts, 0 marks a warm-up frame
    int64_t warmupFrames = 0;              // leading output frames of the chunk that are dropped
};

// Copies values into a dense 32-bit float array, or throws LSEENDError::invalidInputSize with
// "Input size mismatch: new=<count> expected=<array count>" when the counts differ.
void copyIntoInputArray(std::span<const float> values, const platform::ml::MultiArray& array);

}  // namespace tessaro
