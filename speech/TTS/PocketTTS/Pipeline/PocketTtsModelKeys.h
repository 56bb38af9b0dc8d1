#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/Error.h"

// Which output of a PocketTTS model is which, found once from the model's description: outputs are
// recognized by exact shape, never by a name written into the code. Both discoveries read the
// description only (no prediction, no file) and keep no partial result.
namespace tessaro {

// The outputs of the two transformer step models (cond_step and flowlm_step).
struct PocketTtsLayerKeys {
    enum class ModelKind { condStep, flowlmStep };

    class DiscoveryError : public Error {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(std::string modelName, int64_t expectedLayers, int64_t actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int64_t cacheCount, int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Case kind() const noexcept { return kind_; }
        const std::string& modelName() const noexcept { return modelName_; }

    private:
        DiscoveryError(Case kind, std::string modelName, std::string description)
            : Error(std::move(description)), kind_(kind), modelName_(std::move(modelName)) {}

        Case kind_;
        std::string modelName_;
    };

    std::vector<std::string> cacheKeys;     // [2, 1, 512, 16, 64] outputs; entry i is layer i's new cache
    std::vector<std::string> positionKeys;  // [1] outputs; entry i is layer i's new position
    std::optional<std::string> transformerOut;  // [1, 1, 1024]; flowlm_step only
    std::optional<std::string> eosLogit;        // [1, 1, 1]; flowlm_step only

    // Throws DiscoveryError unless exactly expectedLayers caches and positions are found (and, for
    // flowlmStep, the hidden and logit outputs); modelName is for the error texts.
    static PocketTtsLayerKeys discover(const platform::ml::Model& model, ModelKind kind, int64_t expectedLayers,
                                       const std::string& modelName);

    // The decimal number that ends the text ("var_317" -> 317, "k007" -> 7), or nothing when the
    // text does not end in numeric characters, they are not all ASCII digits, or it overflows.
    static std::optional<int64_t> trailingNumber(std::string_view text);

private:
    // "new_cache_<N>_..." -> (N - 1) / 2, truncating toward zero.
    static std::optional<int64_t> cacheLayerIndex(std::string_view name);
};

// The outputs of the Mimi decoder: its audio, and for each streaming-state input the output that
// carries its next value.
struct PocketTtsMimiKeys {
    class DiscoveryError : public Error {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(std::string name, std::vector<int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Case kind() const noexcept { return kind_; }
        // Set for unmatchedStateInput.
        const std::string& name() const noexcept { return name_; }
        const std::vector<int64_t>& shape() const noexcept { return shape_; }

    private:
        DiscoveryError(Case kind, std::string description, std::string name, std::vector<int64_t> shape)
            : Error(std::move(description)), kind_(kind), name_(std::move(name)), shape_(std::move(shape)) {}

        Case kind_;
        std::string name_;
        std::vector<int64_t> shape_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;               // [1, 1, 1920]
    std::vector<StatePair> stateMapping;   // in canonical state order
    std::map<std::string, std::vector<int64_t>> stateShapes;  // every multi-array input but "latent"

    // Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const platform::ml::Model& model);
};

}  // namespace tessaro
