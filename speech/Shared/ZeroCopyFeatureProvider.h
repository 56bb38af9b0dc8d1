#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"

namespace tessaro {

// Model inputs over a fixed dictionary of feature values: arrays already in memory are handed to
// a model by reference, without copying. Immutable after construction; any thread may read it
// (the arrays inside are not guarded).
class ZeroCopyFeatureProvider : public platform::ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, platform::ml::FeatureValue> features)
        : features_(std::move(features)) {}

    // The dictionary's names, sorted.
    std::vector<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, platform::ml::FeatureValue>& features() const { return features_; }

    // The source's output value under the input name alone; nothing when the source has no such
    // output.
    static std::optional<ZeroCopyFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                        const std::string& outputName, const std::string& inputName);

private:
    std::map<std::string, platform::ml::FeatureValue> features_;
};

}  // namespace tessaro
