/*
 * Answers feature lookups from the map it was built with, and chain builds a new provider that
 * holds one source output renamed as an input.
 */
#include "speech/Shared/ZeroCopyFeatureProvider.h"

namespace tessaro {

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& [name, value] : features_) names.push_back(name);
    return names;
}

std::optional<platform::ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    // The stored FeatureValue object is returned as a copy, and the map itself is never changed.
    return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::FeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& inputName) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    // Unlike the diarizer variant, the result holds only this one entry.
    return ZeroCopyFeatureProvider({{inputName, std::move(*value)}});
}

}  // namespace tessaro
