#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"

namespace tessaro {

// The joint network's inputs over two fixed arrays whose contents are rewritten (or, for an
// encoder step that is a frame view, which is moved to the frame) before each evaluation, so one
// provider serves every joint call of a window. Reads are safe from any thread; the arrays'
// contents are not guarded.
class ReusableJointInputProvider final : public platform::ml::FeatureProvider {
public:
    ReusableJointInputProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep);

    // {"encoder_step", "decoder_step"}
    std::vector<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

    const platform::ml::MultiArray& encoderStep() const { return encoderStep_; }
    const platform::ml::MultiArray& decoderStep() const { return decoderStep_; }

private:
    platform::ml::MultiArray encoderStep_;
    platform::ml::MultiArray decoderStep_;
};

}  // namespace tessaro
