/*
 * Builds diarizer input providers on top of the zero-copy dictionary. chain carries one model's
 * output into the next model's input together with extra features, and batchProvider pairs
 * waveform and mask arrays into one provider each.
 */
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace tessaro {

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
    const std::map<std::string, platform::ml::FeatureValue>& additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    // The caller's map is copied, and insert_or_assign makes the chained value replace an extra
    // feature of the same name.
    auto features = additionalFeatures;
    features.insert_or_assign(inputName, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(features));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks) {
    // For example, three waveforms and two masks give two providers.
    const size_t count = std::min(waveforms.size(), masks.size());
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        providers.emplace_back(std::map<std::string, platform::ml::FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

}  // namespace tessaro
