#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelBackend.h"

namespace tessaro::testing {

// The test backend "synthetic": a bundle's manifest names it and gives, in its parameters, the
// model kind ("kind") and the kind's own parameters. A kind is a small C++ engine class
// registered by name; tests add their own with registerKind or registerFunctionKind.
//
// Built-in kinds:
//  "scripted"    fixed outputs: {"outputs": {name: value}} or {"sequence": [{name: value}, ...]}
//                (call i gets entry i, the last one repeating). A value is {"int64": n},
//                {"double": x}, {"string": s} or {"dataType": "float32", "shape": [..],
//                "values": [..] (one value fills all; default zeros), "strides": [..] (optional:
//                a strided output whose padding holds -777)}.
//  "affine"      outputs computed from inputs: {"map": [{"input": "x", "output": "y",
//                "scale": 2, "bias": 1, "dataType": "float32" (default: the input's)}]}, y = scale·x + bias.
//  "accumulator" stateful: {"input": "x", "output": "sum"}; the state starts at zero with the
//                input's shape, each call adds the input to it and outputs the running sum.
//
// Options every kind takes (failure injection and recording):
//  "record": true             the call's inputs are copied into the call log
//  "dropOutputs": [names]     those outputs are left out of the result
//  "retypeOutputs": [names]   those outputs come back as the text "wrong type"
//  "refuseOutputBackings": true  predictions given output backings fail
//  "failLoad": "message"      loading fails with the message
//  "failPrediction": "message"   every prediction fails with the message
//  "failCall": n              the model's prediction n (counted from 0) fails with
//                             "failCallMessage" (default "injected failure at call <n>")
// The named input of a function kind as a multi-array; throws std::runtime_error when it is missing or
// of another kind.
platform::ml::MultiArray requireArrayInput(const platform::ml::FeatureProvider& input, const std::string& name);

class SyntheticBackend {
public:
    static constexpr const char* backendName = "synthetic";

    using Factory =
        std::function<std::unique_ptr<platform::ml::ModelEngine>(const platform::ml::ModelLoadRequest& request)>;
    using Function = std::function<platform::ml::DictionaryFeatureProvider(
        const platform::ml::FeatureProvider& input, const platform::foundation::Json& parameters)>;

    struct RecordedCall {
        std::string model;  // the bundle's folder name without extension
        platform::ml::DictionaryFeatureProvider inputs;  // deep copies
        std::vector<std::string> backedOutputs;
        bool hasState = false;
    };

    // The one instance, registered with the model runtime on first use.
    static SyntheticBackend& install();

    void registerKind(const std::string& kind, Factory factory);
    // A stateless kind from a function of the inputs and the kind's parameters.
    void registerFunctionKind(const std::string& kind, Function function);
    void unregisterKind(const std::string& kind);

    // Seconds spent inside the predictions of synthetic models in this process, summed over
    // threads, so a benchmark can tell the models' own time from its caller's.
    static double secondsInModels();

    // Calls of models with "record" set, in call order; all models when the name is empty.
    std::vector<RecordedCall> recordedCalls(const std::string& model = {}) const;
    void clearRecordedCalls();

    // Runs on the predicting thread before every prediction of the named model (the bundle's
    // folder name without extension), with the call's inputs, until cleared: a test holds a model
    // call there on a Gate of its own. Replaces the model's earlier hook at that point. A hook
    // after the prediction runs once it has succeeded, before its outputs are returned.
    using PredictionHook = std::function<void(const platform::ml::FeatureProvider& input)>;
    enum class HookPoint { beforePrediction, afterPrediction };
    void setPredictionHook(const std::string& model, PredictionHook hook,
                           HookPoint point = HookPoint::beforePrediction);
    void clearPredictionHook(const std::string& model, HookPoint point = HookPoint::beforePrediction);

    // Runs on the loading thread at the start of every load of a synthetic bundle, with the
    // bundle's folder, until cleared: a test holds loads there on a Gate of its own.
    using LoadHook = std::function<void(const std::filesystem::path& bundlePath)>;
    void setLoadHook(LoadHook hook);
    LoadHook loadHook() const;

    // Used by the engines.
    Factory factory(const std::string& kind) const;
    void record(RecordedCall call);
    PredictionHook predictionHook(const std::string& model, HookPoint point = HookPoint::beforePrediction) const;

private:
    SyntheticBackend();

    mutable std::mutex mutex_;
    std::map<std::string, Factory> kinds_;
    std::vector<RecordedCall> calls_;
    std::map<std::pair<std::string, HookPoint>, PredictionHook> hooks_;
    LoadHook loadHook_;
    std::atomic<size_t> hookCount_{0};
};

// A prediction hook for the lifetime of this object; declare what the hook uses (its Gate) first,
// so that it outlives the hook.
class ScopedPredictionHook {
public:
    ScopedPredictionHook(std::string model, SyntheticBackend::PredictionHook hook,
                         SyntheticBackend::HookPoint point = SyntheticBackend::HookPoint::beforePrediction);
    ~ScopedPredictionHook();
    ScopedPredictionHook(const ScopedPredictionHook&) = delete;
    ScopedPredictionHook& operator=(const ScopedPredictionHook&) = delete;

private:
    std::string model_;
    SyntheticBackend::HookPoint point_;
};

// A load hook for the lifetime of this object; declare what the hook uses first.
class ScopedLoadHook {
public:
    explicit ScopedLoadHook(SyntheticBackend::LoadHook hook);
    ~ScopedLoadHook();
    ScopedLoadHook(const ScopedLoadHook&) = delete;
    ScopedLoadHook& operator=(const ScopedLoadHook&) = delete;
};

}  // namespace tessaro::testing
