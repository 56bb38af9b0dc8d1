#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/ModelDescription.h"

// What a model backend implements. Included by backends only; model users include Model.h.
namespace platform::ml {

// The state a stateful engine carries from one prediction to the next.
class ModelEngineState {
public:
    virtual ~ModelEngineState() = default;
};

// One loaded model inside a backend.
class ModelEngine {
public:
    virtual ~ModelEngine() = default;

    // Runs one prediction; may be called from several threads at once. state is null for a call
    // without state. The engine may write an output straight into its backing in
    // options.outputBackings and return that array, or return a new array that the runtime then
    // copies into the backing. Inputs are read, never written, except that a backing may be the
    // very array passed as an input: an engine that writes into backings reads all its inputs first.
    virtual DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions& options,
                                              ModelEngineState* state) const = 0;

    // An engine that cannot write into caller arrays says so; predictions given backings then fail.
    virtual bool supportsOutputBackings() const { return true; }

    // A fresh state for a stateful model; null when the model keeps no state.
    virtual std::unique_ptr<ModelEngineState> makeState() const { return nullptr; }
};

// What a backend gets to load a bundle: the folder, its manifest's description and parameters,
// and the configuration asked for. The references are valid during the load call only.
struct ModelLoadRequest {
    std::filesystem::path bundlePath;
    const ModelDescription& description;
    const foundation::Json& parameters;
    const ModelConfiguration& configuration;
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // Makes the engine of one bundle; throws (any exception) when the bundle cannot be loaded.
    // May be called from several threads at once.
    virtual std::unique_ptr<ModelEngine> load(const ModelLoadRequest& request) const = 0;
};

// The backends known to the process, by the name bundle manifests give. Any thread may use it.
class ModelBackendRegistry {
public:
    static ModelBackendRegistry& shared();

    // Registers a backend under the name, replacing one registered under it before.
    void registerBackend(const std::string& name, std::shared_ptr<const ModelBackend> backend);
    void unregisterBackend(const std::string& name);
    std::shared_ptr<const ModelBackend> backend(const std::string& name) const;

private:
    ModelBackendRegistry() = default;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const ModelBackend>> backends_;
};

}  // namespace platform::ml
