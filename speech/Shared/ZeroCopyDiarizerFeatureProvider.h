#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/Shared/ZeroCopyFeatureProvider.h"

namespace tessaro {

// The diarizers' model-input provider: the zero-copy dictionary with chaining that keeps extra
// features, and batches of waveform and mask pairs.
class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
public:
    using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

    // The additional features with the source's output value stored under the input name
    // (replacing an additional feature of that name); nothing when the source has no such output.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
        const platform::ml::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
        const std::map<std::string, platform::ml::FeatureValue>& additionalFeatures);

    // One provider per pair, {"waveform", "mask"}, up to the shorter list; the rest is ignored.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<platform::ml::MultiArray>& waveforms,
                                                                      const std::vector<platform::ml::MultiArray>& masks);
};

}  // namespace tessaro
