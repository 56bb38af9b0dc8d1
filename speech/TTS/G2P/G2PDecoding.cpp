/*
 * Helpers the grapheme-to-phoneme decoders share: building a [1, n] int32 input, loading a bundle
 * on the CPU, running a prediction while turning any failure into an empty result, and picking the
 * greedy token from a row of logits. predictNextToken chains the last two, so a decoder step
 * yields either a token or nothing.
 */
#include "speech/TTS/G2P/G2PDecoding.h"

#include <limits>

#include "platform/ml/ModelConfiguration.h"
#include "platform/system/Environment.h"

namespace tessaro::g2p {

std::optional<int64_t> greedyToken(const platform::ml::MultiArray& logits, int64_t row) {
    const std::vector<int64_t>& shape = logits.shape();
    // Rows are addressed as row * width in the flat array, relying on a leading batch of one.
    // Example: for shape [1, 5, 10], row 4 reads flat values 40 through 49.
    if (shape.size() != 3 || shape[0] < 1 || row < 0 || shape[1] <= row) return std::nullopt;
    const int64_t width = shape[2];
    const int64_t rowStart = row * width;
    int64_t best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (int64_t index = 0; index < width; ++index) {
        const double value = logits.value(rowStart + index);
        if (value > bestValue) {
            bestValue = value;
            best = index;
        }
    }
    return best;
}

platform::ml::MultiArray int32Row(const std::vector<int32_t>& ids) {
    platform::ml::MultiArray array({1, static_cast<int64_t>(ids.size())}, platform::ml::MultiArrayDataType::int32);
    int32_t* data = array.data<int32_t>();
    // An empty id list makes a [1, 0] array and writes nothing.
    for (size_t i = 0; i < ids.size(); ++i) data[i] = ids[i];
    return array;
}

platform::ml::Model loadOnCpuOnly(const std::filesystem::path& bundle) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    return platform::ml::Model::load(bundle, configuration);
}

std::optional<platform::ml::FeatureValue> predictedFeature(const platform::ml::Model& model,
                                                           const platform::ml::FeatureProvider& inputs,
                                                           const std::string& name) {
    try {
        return model.prediction(inputs).featureValue(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<int64_t> predictNextToken(const platform::ml::Model& decoder, const platform::ml::FeatureProvider& inputs,
                                        int64_t row) {
    const std::optional<platform::ml::FeatureValue> logits = predictedFeature(decoder, inputs, "logits");
    // An output that is not a multi-array counts the same as a failed prediction.
    const platform::ml::MultiArray* array = logits ? logits->multiArrayPointer() : nullptr;
    return array == nullptr ? std::nullopt : greedyToken(*array, row);
}

bool skipsFailedLoadInCI(const AppLogger& logger, const std::string& warning) {
    if (!platform::system::environmentValue("CI")) return false;
    logger.warning(warning);
    return true;
}

}  // namespace tessaro::g2p
