/*
 * Exposes two arrays, held since construction, under the joint network's two input names. Callers
 * rewrite or move those arrays between evaluations instead of building a new provider.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"

#include <string_view>

namespace tessaro {

ReusableJointInputProvider::ReusableJointInputProvider(platform::ml::MultiArray encoderStep,
                                                       platform::ml::MultiArray decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<platform::ml::FeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    const std::string_view key = name;
    if (key == "encoder_step") return platform::ml::FeatureValue(encoderStep_);
    if (key == "decoder_step") return platform::ml::FeatureValue(decoderStep_);
    // Any name other than the two inputs yields no value.
    return std::nullopt;
}

}  // namespace tessaro
