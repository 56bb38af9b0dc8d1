#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ml/CompiledModel.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/ModelDescription.h"

namespace platform::ml {

class ModelEngineState;
class Model;

// The state a stateful model carries across predictions; made by Model::makeState() and good for
// that model only. One state serves one prediction at a time.
class ModelState {
private:
    friend class Model;
    std::shared_ptr<const void> owner_;
    std::shared_ptr<ModelEngineState> engineState_;
};

// A loaded model. A handle: copies share the one loaded model, which is immutable and may serve
// predictions from several threads at once.
class Model {
public:
    // Loads a compiled bundle folder: it must hold "coremldata.bin" and the manifest "model.json",
    // whose backend must be registered. Throws ModelError naming the bundle and what is missing
    // or wrong; a backend's own failure is passed on as a ModelError that names the bundle. As for
    // compileModel, "." components and trailing separators do not change the folder named.
    static Model load(const std::filesystem::path& bundlePath, const ModelConfiguration& configuration = {});

    // Loads what compileModel gave; a private copy in the temporary folder stays until the last
    // copy of the model (and of its states) is gone.
    static Model load(const CompiledModel& compiled, const ModelConfiguration& configuration = {});

    // A compiled bundle for a model package (a folder with a manifest, such as "X.mlpackage") or a
    // bundle that does not load as it is. The source is never changed. A compiled bundle
    // "<stem>.mlmodelc" is the source itself or lies beside it: one there is used as it is; else one
    // is compiled there, appearing whole in one step and never replacing what another compilation
    // put there first (the later one uses that and drops its own). Where the folder cannot take it
    // (not writable, something else in the way) or the source is itself "<stem>.mlmodelc" but not
    // compiled, the bundle is a private copy in the temporary folder. The source is the folder the
    // path names: "." components and trailing separators do not change it ("X.mlpackage/." is
    // "X.mlpackage"). Nothing is ever made inside the source: a bundle that would lie inside it is
    // refused. Throws ModelError (compilationFailed) naming the source and the problem; nothing is
    // left behind then.
    static CompiledModel compileModel(const std::filesystem::path& sourcePath);

    // Runs inside compileModel once a compiled copy is complete beside the place it is meant for,
    // before it is put there, with that place; empty by default. Tests hold compilations there to
    // force the race for the place.
    using CompilationHook = std::function<void(const std::filesystem::path& bundlePath)>;
    static void setCompilationHookForTesting(CompilationHook hook);

    const ModelDescription& modelDescription() const;
    // The configuration the model was loaded with.
    const ModelConfiguration& configuration() const;
    const std::filesystem::path& bundlePath() const;

    // One prediction. Inputs are checked against the description (present, of the declared kind,
    // element type and shape); output backings against the declared outputs. The result lists
    // the outputs in declared order (then any undeclared ones the backend gave); a backed output
    // is the backing array itself. Throws ModelError.
    DictionaryFeatureProvider prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
    // A prediction that reads and updates the state.
    DictionaryFeatureProvider prediction(const FeatureProvider& input, ModelState& state,
                                         const PredictionOptions& options = {}) const;
    // One prediction per provider of the batch, results in batch order.
    std::vector<DictionaryFeatureProvider> predictions(const ArrayBatchProvider& batch,
                                                       const PredictionOptions& options = {}) const;

    // A fresh state; throws ModelError when the model keeps no state.
    ModelState makeState() const;

    bool isSameObject(const Model& other) const { return impl_ == other.impl_; }

private:
    struct Impl;
    explicit Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    static Model loadBundle(const std::filesystem::path& bundlePath, const ModelConfiguration& configuration,
                            std::shared_ptr<const void> temporaryCopy);
    DictionaryFeatureProvider run(const FeatureProvider& input, ModelEngineState* state,
                                  const PredictionOptions& options) const;

    std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::ml
