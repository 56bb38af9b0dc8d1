/*
 * Implements the test backend "synthetic". Backend::load runs the load hook, honours "failLoad",
 * looks up the factory for the manifest's "kind" in the singleton, and wraps the kind's engine in
 * InjectingEngine. Each prediction then passes through that wrapper: before-hook, optional
 * recording, injected failures, the inner engine, after-hook, then dropping or retyping of
 * outputs. The singleton keeps the kinds, recorded calls and hooks under one mutex, which loading
 * threads, predicting threads and the test thread share. A process-wide atomic sums the time spent
 * in predictions.
 */
#include "tests/support/ml/SyntheticBackend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/ml/MultiArray.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro::testing {

using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::ModelLoadRequest;
using platform::ml::MultiArray;
using platform::ml::PredictionOptions;

// Throws whenever multiArray(name) gives an empty result.
MultiArray requireArrayInput(const FeatureProvider& input, const std::string& name) {
    auto array = input.multiArray(name);
    if (!array) throw std::runtime_error("input \"" + name + "\" is not a multi-array");
    return *array;
}

namespace {

// A missing key gives an empty list, so the option is off.
std::vector<std::string> textList(const Json& parameters, const char* key) {
    std::vector<std::string> result;
    if (auto it = parameters.find(key); it != parameters.end()) result = it->get<std::vector<std::string>>();
    return result;
}

platform::ml::MultiArrayDataType dataTypeNamed(const std::string& name) {
    auto type = platform::ml::dataTypeFromName(name);
    if (!type) throw std::invalid_argument("unknown data type \"" + name + "\"");
    return *type;
}

// The first of "int64", "double" and "string" present wins. Otherwise "shape" is required;
// dataType defaults to float32, and values default to a single zero that fills every element.
FeatureValue valueFromJson(const Json& definition) {
    if (definition.contains("int64")) return FeatureValue::fromInt64(definition.at("int64").get<int64_t>());
    if (definition.contains("double")) return FeatureValue::fromDouble(definition.at("double").get<double>());
    if (definition.contains("string")) return FeatureValue::fromString(definition.at("string").get<std::string>());
    const auto shape = definition.at("shape").get<std::vector<int64_t>>();
    const auto dataType = dataTypeNamed(definition.value("dataType", "float32"));
    const auto values = definition.value("values", std::vector<double>{0.0});
    const MultiArray dense = makeMultiArray(shape, dataType, values);
    if (!definition.contains("strides")) return dense;
    // A strided output over padded storage, so readers that ignore strides read the padding.
    auto strides = definition.at("strides").get<std::vector<int64_t>>();
    // The reach is one more than the flat offset of the last element. For shape {2,3} with strides
    // {4,1}: 1 + 1·4 + 2·1 = 7 storage elements, of which the view uses offsets 0,1,2,4,5,6,
    // leaving offset 3 as padding.
    int64_t reach = 1;
    for (size_t i = 0; i < shape.size(); ++i) reach += (shape[i] - 1) * strides[i];
    // Every storage element starts at -777, so padding keeps that value once the view is filled.
    MultiArray storage = makeMultiArray({reach}, dataType, {-777.0});
    MultiArray strided = MultiArray::view(storage, 0, shape, std::move(strides));
    platform::ml::copyElements(dense, strided);
    return strided;
}

DictionaryFeatureProvider outputsFromJson(const Json& outputs) {
    DictionaryFeatureProvider result;
    for (const auto& [name, definition] : outputs.items()) result.set(name, valueFromJson(definition));
    return result;
}

class ScriptedEngine final : public ModelEngine {
public:
    // With "sequence", each element is one step. Without it, one step comes from "outputs", whose
    // default empty object yields no outputs. Only an empty sequence can trigger the throw.
    explicit ScriptedEngine(const Json& parameters) {
        if (parameters.contains("sequence")) {
            for (const auto& step : parameters.at("sequence")) steps_.push_back(step);
        } else {
            steps_.push_back(parameters.value("outputs", Json::object()));
        }
        if (steps_.empty()) throw std::invalid_argument("scripted model has an empty sequence");
    }
    DictionaryFeatureProvider predict(const FeatureProvider&, const PredictionOptions&, ModelEngineState*) const override {
        // fetch_add gives every call its own index, even across threads, and min makes calls past
        // the end repeat the last step. With 2 steps, calls 0,1,2,3 get steps 0,1,1,1.
        const size_t call = calls_.fetch_add(1);
        return outputsFromJson(steps_[std::min(call, steps_.size() - 1)]);
    }

private:
    std::vector<Json> steps_;
    mutable std::atomic<size_t> calls_{0};
};

class AffineEngine final : public ModelEngine {
public:
    // "map" is required; at throws at load time when it is absent.
    explicit AffineEngine(const Json& parameters) : map_(parameters.at("map")) {}
    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&, ModelEngineState*) const override {
        DictionaryFeatureProvider result;
        // Each entry reads one named input and writes one output, computed in doubles. With scale
        // 2 and bias 1, x=[0,3] gives y=[1,7].
        for (const auto& entry : map_) {
            const MultiArray x = requireArrayInput(input, entry.at("input").get<std::string>());
            const auto dataType = entry.contains("dataType") ? dataTypeNamed(entry.at("dataType").get<std::string>()) : x.dataType();
            const double scale = entry.value("scale", 1.0);
            const double bias = entry.value("bias", 0.0);
            MultiArray y(x.shape(), dataType);
            for (int64_t i = 0; i < x.count(); ++i) y.setValue(i, scale * x.value(i) + bias);
            result.set(entry.at("output").get<std::string>(), y);
        }
        return result;
    }

private:
    Json map_;
};

class AccumulatorEngine final : public ModelEngine {
public:
    struct State final : ModelEngineState {
        std::optional<MultiArray> sum;
    };
    explicit AccumulatorEngine(const Json& parameters)
        : input_(parameters.value("input", "x")), output_(parameters.value("output", "sum")) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState* state) const override {
        // The state must be this engine's own State; a null state or one made by another engine
        // throws.
        auto* accumulator = dynamic_cast<State*>(state);
        if (!accumulator) throw std::runtime_error("the accumulator needs its state");
        const MultiArray x = requireArrayInput(input, input_);
        // The sum is created lazily on the first call, as float32 with the first input's shape.
        // Later calls add by flat index.
        if (!accumulator->sum) accumulator->sum = MultiArray(x.shape(), platform::ml::MultiArrayDataType::float32);
        for (int64_t i = 0; i < x.count(); ++i) accumulator->sum->setValue(i, accumulator->sum->value(i) + x.value(i));
        // A clone is returned so that later calls, which update the running sum, leave outputs
        // already handed out unchanged.
        return DictionaryFeatureProvider{{output_, cloneMultiArray(*accumulator->sum)}};
    }
    std::unique_ptr<ModelEngineState> makeState() const override { return std::make_unique<State>(); }

private:
    std::string input_;
    std::string output_;
};

// Summed over every thread's predictions, hence atomic.
std::atomic<int64_t> nanosecondsInModels{0};

// Adds the time from construction to destruction to the models' time.
class ModelTimer {
public:
    ModelTimer() : start_(std::chrono::steady_clock::now()) {}
    ~ModelTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        nanosecondsInModels += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    }
    ModelTimer(const ModelTimer&) = delete;
    ModelTimer& operator=(const ModelTimer&) = delete;

private:
    std::chrono::steady_clock::time_point start_;
};

// Wraps any kind's engine with recording, failure injection and timing.
class InjectingEngine final : public ModelEngine {
public:
    // model_ is the bundle folder's stem ("Decoder.mlmodelc" gives "Decoder") and keys both hooks
    // and recorded calls. A failCall_ of -1 never matches, because the call counter starts at 0
    // and only grows.
    InjectingEngine(std::unique_ptr<ModelEngine> inner, const ModelLoadRequest& request)
        : inner_(std::move(inner)),
          model_(request.bundlePath.stem().string()),
          record_(request.parameters.value("record", false)),
          refuseBackings_(request.parameters.value("refuseOutputBackings", false)),
          failPrediction_(request.parameters.value("failPrediction", "")),
          failCall_(request.parameters.value("failCall", int64_t{-1})),
          failCallMessage_(request.parameters.value("failCallMessage",
                                                    "injected failure at call " + std::to_string(failCall_))),
          dropOutputs_(textList(request.parameters, "dropOutputs")),
          retypeOutputs_(textList(request.parameters, "retypeOutputs")) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions& options,
                                      ModelEngineState* state) const override {
        // The before-hook runs ahead of the timer, recording and failure injection. A call held at
        // a Gate therefore adds no time to secondsInModels, and even a call that will fail can be
        // held.
        if (const auto hook = SyntheticBackend::install().predictionHook(model_)) hook(input);
        const ModelTimer timer;
        if (record_) {
            // hasState records whether the caller passed a state pointer.
            SyntheticBackend::RecordedCall call{model_, {}, {}, state != nullptr};
            for (const auto& name : input.featureNames()) {
                auto value = *input.featureValue(name);
                // Multi-array inputs are deep-copied so that later writes into the caller's
                // buffers leave the log unchanged.
                if (auto array = value.multiArrayValue()) value = cloneMultiArray(*array);
                call.inputs.set(name, value);
            }
            for (const auto& [name, backing] : options.outputBackings) call.backedOutputs.push_back(name);
            SyntheticBackend::install().record(std::move(call));
        }
        // This throws before the counter is incremented, so such predictions never count toward
        // failCall.
        if (!failPrediction_.empty()) throw std::runtime_error(failPrediction_);
        // Every call reaching this line counts, including the failing one. With failCall 1, call 0
        // succeeds, call 1 throws, and calls 2 onward succeed.
        if (calls_.fetch_add(1) == failCall_) throw std::runtime_error(failCallMessage_);
        DictionaryFeatureProvider produced = inner_->predict(input, options, state);
        // The after-hook runs only when the inner prediction returned without throwing.
        if (const auto hook = SyntheticBackend::install().predictionHook(model_, SyntheticBackend::HookPoint::afterPrediction)) {
            hook(input);
        }
        // Without filtering options, the outputs pass through untouched.
        if (dropOutputs_.empty() && retypeOutputs_.empty()) return produced;
        std::vector<DictionaryFeatureProvider::Entry> kept;
        for (const auto& [name, value] : produced.entries()) {
            if (std::find(dropOutputs_.begin(), dropOutputs_.end(), name) != dropOutputs_.end()) continue;
            const bool retype = std::find(retypeOutputs_.begin(), retypeOutputs_.end(), name) != retypeOutputs_.end();
            // A name in both lists is dropped, because the drop check comes first.
            kept.emplace_back(name, retype ? FeatureValue::fromString("wrong type") : value);
        }
        return DictionaryFeatureProvider(std::move(kept));
    }
    // Backings are refused when the option is set or when the inner engine refuses them.
    bool supportsOutputBackings() const override { return !refuseBackings_ && inner_->supportsOutputBackings(); }
    std::unique_ptr<ModelEngineState> makeState() const override { return inner_->makeState(); }

private:
    std::unique_ptr<ModelEngine> inner_;
    std::string model_;
    bool record_;
    bool refuseBackings_;
    std::string failPrediction_;
    int64_t failCall_;
    std::string failCallMessage_;
    mutable std::atomic<int64_t> calls_{0};
    std::vector<std::string> dropOutputs_;
    std::vector<std::string> retypeOutputs_;
};

class FunctionEngine final : public ModelEngine {
public:
    FunctionEngine(SyntheticBackend::Function function, Json parameters)
        : function_(std::move(function)), parameters_(std::move(parameters)) {}
    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&, ModelEngineState*) const override {
        return function_(input, parameters_);
    }

private:
    SyntheticBackend::Function function_;
    Json parameters_;
};

class Backend final : public platform::ml::ModelBackend {
public:
    std::unique_ptr<ModelEngine> load(const ModelLoadRequest& request) const override {
        // The hook runs before the failLoad check, so a test can hold even a load that fails.
        if (const auto hook = SyntheticBackend::install().loadHook()) hook(request.bundlePath);
        const auto& parameters = request.parameters;
        if (auto it = parameters.find("failLoad"); it != parameters.end()) throw std::runtime_error(it->get<std::string>());
        // A missing kind becomes "", which fails as an unknown kind unless a kind is registered
        // under that name.
        const std::string kind = parameters.value("kind", "");
        auto factory = SyntheticBackend::install().factory(kind);
        if (!factory) throw std::runtime_error("unknown synthetic model kind \"" + kind + "\"");
        return std::make_unique<InjectingEngine>(factory(request), request);
    }
};

}  // namespace

SyntheticBackend::SyntheticBackend() {
    // No lock is needed here: the constructor runs once, inside install's static initialisation,
    // before any other thread can reach the instance.
    kinds_["scripted"] = [](const ModelLoadRequest& request) { return std::make_unique<ScriptedEngine>(request.parameters); };
    kinds_["affine"] = [](const ModelLoadRequest& request) { return std::make_unique<AffineEngine>(request.parameters); };
    kinds_["accumulator"] = [](const ModelLoadRequest& request) {
        return std::make_unique<AccumulatorEngine>(request.parameters);
    };
}

// The static local is built once, safely across threads. Each call compares the registry's entry
// with this backend and registers it again whenever they differ.
SyntheticBackend& SyntheticBackend::install() {
    static SyntheticBackend instance;
    static const auto backend = std::make_shared<const Backend>();
    auto& registry = platform::ml::ModelBackendRegistry::shared();
    if (registry.backend(backendName) != backend) registry.registerBackend(backendName, backend);
    return instance;
}

// Converts nanoseconds to seconds: 2.5e9 becomes 2.5.
double SyntheticBackend::secondsInModels() { return static_cast<double>(nanosecondsInModels.load()) * 1e-9; }

void SyntheticBackend::registerKind(const std::string& kind, Factory factory) {
    std::lock_guard lock(mutex_);
    kinds_[kind] = std::move(factory);
}

void SyntheticBackend::registerFunctionKind(const std::string& kind, Function function) {
    // Each engine gets a copy of the function plus the request's full parameters, including "kind"
    // and the injection options.
    registerKind(kind, [function = std::move(function)](const ModelLoadRequest& request) {
        return std::make_unique<FunctionEngine>(function, request.parameters);
    });
}

void SyntheticBackend::unregisterKind(const std::string& kind) {
    std::lock_guard lock(mutex_);
    kinds_.erase(kind);
}

SyntheticBackend::Factory SyntheticBackend::factory(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    // A copy is returned so that the caller runs the factory outside the lock; an unknown kind
    // gives an empty factory.
    return it == kinds_.end() ? Factory{} : it->second;
}

void SyntheticBackend::record(RecordedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<SyntheticBackend::RecordedCall> SyntheticBackend::recordedCalls(const std::string& model) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedCall> result;
    for (const auto& call : calls_) {
        // The filter runs on a copy taken under the lock, in record order.
        if (model.empty() || call.model == model) result.push_back(call);
    }
    return result;
}

void SyntheticBackend::clearRecordedCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void SyntheticBackend::setPredictionHook(const std::string& model, PredictionHook hook, HookPoint point) {
    std::lock_guard lock(mutex_);
    hooks_[{model, point}] = std::move(hook);
    // hookCount_ changes only under the lock, after the map does, so predictionHook's unlocked
    // check reads zero only when no hook is set.
    hookCount_ = hooks_.size();
}

void SyntheticBackend::clearPredictionHook(const std::string& model, HookPoint point) {
    std::lock_guard lock(mutex_);
    hooks_.erase({model, point});
    hookCount_ = hooks_.size();
}

SyntheticBackend::PredictionHook SyntheticBackend::predictionHook(const std::string& model, HookPoint point) const {
    // Predictions of benchmarks, which set no hooks, take no lock here.
    if (hookCount_ == 0) return {};
    // The hook is copied out and runs outside the lock, so a hook blocked at a gate holds up no
    // other lookups or recordings.
    std::lock_guard lock(mutex_);
    const auto it = hooks_.find({model, point});
    return it == hooks_.end() ? PredictionHook{} : it->second;
}

ScopedPredictionHook::ScopedPredictionHook(std::string model, SyntheticBackend::PredictionHook hook,
                                           SyntheticBackend::HookPoint point)
    : model_(std::move(model)), point_(point) {
    // The destructor clears this model and point, removing whatever hook is there at that time.
    SyntheticBackend::install().setPredictionHook(model_, std::move(hook), point_);
}

ScopedPredictionHook::~ScopedPredictionHook() { SyntheticBackend::install().clearPredictionHook(model_, point_); }

void SyntheticBackend::setLoadHook(LoadHook hook) {
    std::lock_guard lock(mutex_);
    loadHook_ = std::move(hook);
}

SyntheticBackend::LoadHook SyntheticBackend::loadHook() const {
    std::lock_guard lock(mutex_);
    return loadHook_;
}

// Destruction resets the load hook to empty.
ScopedLoadHook::ScopedLoadHook(SyntheticBackend::LoadHook hook) { SyntheticBackend::install().setLoadHook(std::move(hook)); }

ScopedLoadHook::~ScopedLoadHook() { SyntheticBackend::install().setLoadHook({}); }

}  // namespace tessaro::testing
