/*
 * Runs the synthetic PocketTTS models described in the header as engines of the test
 * SyntheticBackend, and provides the loaders that build each model's bundle. A loader fills in a
 * ModelDescription and a Json of parameters. writeAndLoad then registers the kinds, merges the
 * caller's bundle parameters over those parameters, writes the bundle and loads it. At prediction
 * time predictStep, predictFlowDecoder, predictMimiDecoder and predictMimiEncoder read those
 * parameters back to build their outputs. Step models draw their cache outputs from one
 * process-wide CacheBufferPool, and each loaded step model keeps its own ChunkStepCounter.
 */
#include "tests/support/tts/PocketTtsModels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::pocket_tts {

namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// One cache row is 16 * 64 = 1024 values, the last two dimensions of kCacheShape, so row p of a
// plane starts at element p * 1024.
constexpr int64_t kRowValues = 1024;
constexpr int64_t kCacheRows = 512;
// 512 * 1024 = 524288 values per plane; kCacheShape holds two planes, 1048576 values, which is 4
// MiB in float32 and 2 MiB in float16.
constexpr int64_t kPlaneValues = kCacheRows * kRowValues;
const Shape kCacheShape{2, 1, kCacheRows, 16, 64};
// Audio samples per Mimi frame: predictMimiEncoder turns N samples into N / 1920 rows.
constexpr int64_t kFrameSamples = 1920;

MultiArrayDataType outputType(bool float16) { return float16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32; }

FeatureDescription floatArray(const std::string& name, Shape shape,
                              MultiArrayDataType dataType = MultiArrayDataType::float32) {
    return FeatureDescription::multiArray(name, dataType, std::move(shape));
}

// The values repeat cyclically over the array, so shape {3} with values {1, 2} gives 1, 2, 1;
// values must not be empty.
MultiArray filledArray(Shape shape, MultiArrayDataType dataType, const std::vector<double>& values) {
    MultiArray array(std::move(shape), dataType);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, values[static_cast<size_t>(i) % values.size()]);
    return array;
}

// Buffers of the step models' cache outputs, reused once their arrays are let go: a fresh 4 MiB
// array per layer and step costs page faults and zero-filling that would dominate the tests.
class CacheBufferPool {
public:
    // Never destroyed: arrays may still give buffers back during exit, and the buffers it keeps
    // stay reachable for the leak checker.
    static CacheBufferPool& shared() {
        static auto* pool = new CacheBufferPool;
        return *pool;
    }
    // A dense array of the shape over a pooled buffer; its contents are left as they were.
    MultiArray array(const Shape& shape, MultiArrayDataType dataType) {
        // For kCacheShape this is 1048576 * 4 = 4194304 bytes in float32. Buffers are pooled by
        // byte count alone, so any two shapes and types with equal byte counts share one free
        // list.
        const auto bytes = static_cast<size_t>(elementBytes(dataType) * elementCount(shape));
        void* buffer = take(bytes);
        // The deleter hands the buffer back to the shared pool instead of freeing it. Because the
        // contents are stale, predictStep overwrites every element before it writes its row.
        return MultiArray(buffer, shape, dataType, MultiArray::denseStrides(shape),
                          [bytes](void* data) { shared().give(data, bytes); });
    }

private:
    // At most 16 idle buffers are kept per byte size; a buffer returned beyond that is freed.
    static constexpr size_t kMaxFreePerSize = 16;

    static int64_t elementCount(const Shape& shape) {
        int64_t count = 1;
        for (const auto dimension : shape) count *= dimension;
        return count;
    }
    // Only float16 counts as 2 bytes; every other type is sized as 4.
    static int64_t elementBytes(MultiArrayDataType dataType) { return dataType == MultiArrayDataType::float16 ? 2 : 4; }

    // The lock covers only the free-list lookup, so a new allocation happens outside the mutex.
    void* take(size_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            // operator[] creates an empty list the first time a size is seen, so an unseen size
            // falls through to a fresh allocation.
            auto& free = free_[bytes];
            if (!free.empty()) {
                void* buffer = free.back();
                free.pop_back();
                return buffer;
            }
        }
        return std::aligned_alloc(64, bytes);
    }
    void give(void* buffer, size_t bytes) {
        const std::lock_guard lock(mutex_);
        auto& free = free_[bytes];
        if (free.size() < kMaxFreePerSize) {
            free.push_back(buffer);
        } else {
            std::free(buffer);
        }
    }

    std::mutex mutex_;
    std::map<size_t, std::vector<void*>> free_;
};

std::vector<std::string> names(const Json& list) { return list.get<std::vector<std::string>>(); }

// ---- step models

// The step within its chunk of each call of one flowlm_step model.
class ChunkStepCounter {
public:
    // A call whose sequence starts a chunk resets the count to 0, and any other call counts one
    // up; starting from -1, the first call gives 0 either way. For example, NaN, x, x, NaN gives
    // 0, 1, 2, 0. The mutex serialises concurrent predictions, but interleaved generations on one
    // model share a single count.
    int64_t next(bool startsChunk) {
        const std::lock_guard lock(mutex_);
        step_ = startsChunk ? 0 : step_ + 1;
        return step_;
    }

private:
    std::mutex mutex_;
    int64_t step_ = -1;
};

// The script carries each float as its uint32 bit pattern, so the exact float value survives the
// Json round trip. With fromStep 3, steps 0 to 2 get earlierBits and steps 3 onwards get
// valueBits.
double scriptedEosLogit(const Json& script, int64_t step) {
    const auto logit = [&](const char* key) { return static_cast<double>(std::bit_cast<float>(script.at(key).get<uint32_t>())); };
    return step >= script.at("fromStep").get<int64_t>() ? logit("valueBits") : logit("earlierBits");
}

DictionaryFeatureProvider predictStep(const FeatureProvider& input, const Json& parameters,
                                      ChunkStepCounter& chunkSteps) {
    // Parameters are the Json that loadStepModel built, merged with any bundle parameters.
    const bool isFlowLM = parameters.at("model") == "flowlm";
    const bool copying = parameters.at("mode") == "copying";
    const auto dataType = outputType(parameters.at("float16").get<bool>());
    const auto cacheOutputs = names(parameters.at("cacheOutputs"));
    const auto positionOutputs = names(parameters.at("positionOutputs"));

    // The input row is copied out once, so per-layer writes and the flowlm outputs read plain
    // doubles.
    const MultiArray row = requireArrayInput(input, isFlowLM ? "sequence" : "conditioning");
    std::vector<double> rowValues(static_cast<size_t>(row.count()));
    for (int64_t j = 0; j < row.count(); ++j) rowValues[static_cast<size_t>(j)] = row.value(j);

    std::vector<DictionaryFeatureProvider::Entry> outputs;
    double firstPosition = 0;
    // The layer count is the number of cache output names, and positionOutputs is indexed in step
    // with it.
    for (size_t layer = 0; layer < cacheOutputs.size(); ++layer) {
        const MultiArray cache = requireArrayInput(input, "cache" + std::to_string(layer));
        // Each layer reads its own position, but only layer 0's position feeds the transformer and
        // end-of-speech outputs.
        const double position = requireArrayInput(input, "position" + std::to_string(layer)).value(0);
        if (layer == 0) firstPosition = position;
        if (copying) {
            MultiArray next = CacheBufferPool::shared().array(cache.shape(), dataType);
            // Three copy paths: a direct copy when the types match, a bulk float32-to-float16
            // conversion for a dense float32 cache, and element by element for the rest, such as a
            // float16 or strided cache.
            if (next.dataType() == cache.dataType()) {
                platform::ml::copyElements(cache, next);
            } else if (cache.dataType() == MultiArrayDataType::float32 && cache.hasDenseStrides()) {
                platform::ml::convertFloatToFloat16(cache.data<float>(), next.data<platform::ml::Float16>(),
                                                   static_cast<size_t>(cache.count()));
            } else {
                for (int64_t i = 0; i < cache.count(); ++i) next.setValue(i, cache.value(i));
            }
            // A position outside 0 to 511 leaves the copy unchanged. For layer 2 at position 5,
            // element 5 * 1024 + j becomes row[j] + 2, and element 524288 + 5 * 1024 + j becomes
            // row[j] + 2.5.
            if (position >= 0 && position < kCacheRows) {
                const auto p = static_cast<int64_t>(position);
                const auto layerValue = static_cast<double>(layer);
                for (int64_t j = 0; j < kRowValues; ++j) {
                    // A flowlm row has only 32 values, so elements 32 to 1023 of the row become 0
                    // plus the layer offset.
                    const double value = j < row.count() ? rowValues[static_cast<size_t>(j)] : 0.0;
                    next.setValue(p * kRowValues + j, value + layerValue);
                    next.setValue(kPlaneValues + p * kRowValues + j, value + layerValue + 0.5);
                }
            }
            outputs.emplace_back(cacheOutputs[layer], next);
        } else {
            // Pass-through gives back the input cache array itself rather than a copy.
            outputs.emplace_back(cacheOutputs[layer], cache);
        }
        // The position output always advances by one, even when the position is out of range and
        // no row was written.
        outputs.emplace_back(positionOutputs[layer], filledArray({1}, dataType, {position + 1}));
    }
    if (isFlowLM) {
        // With layer 0 at position 4 and sequence[1] = 0.25, transformer elements 1 and 33 are
        // both 4.25, and a NaN sequence value contributes 0.5.
        const auto sequenceValue = [&](size_t j) {
            const double value = rowValues[j % rowValues.size()];
            return std::isnan(value) ? 0.5 : value;
        };
        if (parameters.contains("transformerOutput")) {
            MultiArray transformer({1, 1, parameters.at("transformerValues").get<int64_t>()}, dataType);
            for (int64_t j = 0; j < transformer.count(); ++j) {
                transformer.setValue(j, firstPosition + sequenceValue(static_cast<size_t>(j)));
            }
            outputs.emplace_back(parameters.at("transformerOutput").get<std::string>(), transformer);
        }
        // The counter advances on every flowlm call, whether or not an end-of-speech output is
        // declared.
        const bool startsChunk = std::isnan(rowValues.front());
        const int64_t step = chunkSteps.next(startsChunk);
        if (parameters.contains("eosOutput")) {
            // Without a script, position 999 with eosPosition 1000 gives -1, or -0.75 on a call
            // that starts a chunk.
            const double logit = parameters.contains("eosScript")
                                     ? scriptedEosLogit(parameters.at("eosScript"), step)
                                     : firstPosition - parameters.at("eosPosition").get<double>() +
                                           (startsChunk ? 0.25 : 0.0);
            outputs.emplace_back(parameters.at("eosOutput").get<std::string>(), filledArray({1, 1, 1}, dataType, {logit}));
        }
    }
    // Each extra output is a new float32 array of the listed shape; no values are written into it.
    for (const auto& extra : parameters.at("extraOutputs")) {
        outputs.emplace_back(extra.at("name").get<std::string>(),
                             MultiArray(extra.at("shape").get<Shape>(), MultiArrayDataType::float32));
    }
    return DictionaryFeatureProvider(std::move(outputs));
}

class StepEngine final : public platform::ml::ModelEngine {
public:
    // Parameters come from the load request, so each loaded step model gets its own engine and its
    // own chunk counter.
    explicit StepEngine(Json parameters) : parameters_(std::move(parameters)) {}
    DictionaryFeatureProvider predict(const FeatureProvider& input, const platform::ml::PredictionOptions&,
                                      platform::ml::ModelEngineState*) const override {
        return predictStep(input, parameters_, chunkSteps_);
    }

private:
    Json parameters_;
    // The counter is mutable because predict is const but still has to count calls.
    mutable ChunkStepCounter chunkSteps_;
};

// ---- flow decoder

DictionaryFeatureProvider predictFlowDecoder(const FeatureProvider& input, const Json& parameters) {
    // The inputs are read through float pointers, with transformer_out indexed modulo 1024 and
    // latent modulo 32.
    const MultiArray transformer = requireArrayInput(input, "transformer_out");
    const MultiArray latent = requireArrayInput(input, "latent");
    const double s = requireArrayInput(input, "s").value(0);
    const double t = requireArrayInput(input, "t").value(0);
    MultiArray velocity({1, parameters.at("velocityValues").get<int64_t>()}, MultiArrayDataType::float32);
    float* v = velocity.data<float>();
    const float* x = transformer.data<float>();
    const float* z = latent.data<float>();
    for (int64_t i = 0; i < velocity.count(); ++i) {
        // With x[3] = 1, z[3] = 2, s = 0.25 and t = 0.5, v[3] = 1 + 1 + 0.25 + 1 = 3.25.
        v[i] = x[i % 1024] + 0.5f * z[i % 32] + static_cast<float>(s) + 2.0f * static_cast<float>(t);
    }
    std::vector<DictionaryFeatureProvider::Entry> outputs{{parameters.at("velocityOutput").get<std::string>(), velocity}};
    // Each later output is a new [1, 1] float32 array; no values are written into it.
    for (const auto& name : names(parameters.at("laterOutputs"))) {
        outputs.emplace_back(name, MultiArray({1, 1}, MultiArrayDataType::float32));
    }
    return DictionaryFeatureProvider(std::move(outputs));
}

// ---- Mimi decoder and encoder

DictionaryFeatureProvider predictMimiDecoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray latent = requireArrayInput(input, "latent");
    // attn0_offset is read from the input, so its counter comes from the caller's state rather
    // than from the engine.
    const double counter = requireArrayInput(input, "attn0_offset").value(0);
    MultiArray audio({1, 1, parameters.at("audioValues").get<int64_t>()}, outputType(parameters.at("float16Audio").get<bool>()));
    // Sample k = 33 with latent[1] = 0.5 and attn0_offset 2 gives 200.5.
    for (int64_t k = 0; k < audio.count(); ++k) audio.setValue(k, latent.value(k % 32) + 100 * counter);
    std::vector<DictionaryFeatureProvider::Entry> outputs{{parameters.at("audioOutput").get<std::string>(), audio}};
    // stateOutputs maps input names to output names, so only the three listed states are read and
    // answered; extra_state is neither.
    for (const auto& pair : parameters.at("stateOutputs").items()) {
        const MultiArray state = requireArrayInput(input, pair.key());
        MultiArray next(state.shape(), MultiArrayDataType::float32);
        for (int64_t i = 0; i < next.count(); ++i) next.setValue(i, state.value(i) + 1);
        outputs.emplace_back(pair.value().get<std::string>(), next);
    }
    return DictionaryFeatureProvider(std::move(outputs));
}

DictionaryFeatureProvider predictMimiEncoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    // Integer division drops a partial frame: 4000 samples give 2 frames, and the trailing 160
    // samples are ignored.
    const int64_t frames = audio.count() / kFrameSamples;
    const int64_t embDim = parameters.at("embDim").get<int64_t>();
    Shape shape{frames, embDim};
    // At rank 3, the batch size becomes the leading dimension, but only the first batch's rows are
    // written.
    if (parameters.at("rank").get<int64_t>() == 3) shape.insert(shape.begin(), parameters.at("batch").get<int64_t>());
    MultiArray conditioning(shape, outputType(parameters.at("float16").get<bool>()));
    // Batch 0 makes the array empty, and the count check then skips every write.
    for (int64_t f = 0; conditioning.count() > 0 && f < frames; ++f) {
        for (int64_t d = 0; d < embDim; ++d) {
            // Row f, column d takes sample f * 1920 + d, wrapping d past 1919; for example f = 1,
            // d = 5 reads sample 1925.
            conditioning.setValue(f * embDim + d, audio.value(f * kFrameSamples + d % kFrameSamples));
        }
    }
    return {{"conditioning", conditioning}};
}

void registerPocketTtsKinds() {
    static std::once_flag once;
    // Registration runs once per process: the step kind gets a factory that makes a fresh
    // StepEngine per loaded model, while the other three kinds are stateless functions.
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind("pocketTtsStep", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<StepEngine>(request.parameters);
        });
        backend.registerFunctionKind("pocketTtsFlowDecoder", predictFlowDecoder);
        backend.registerFunctionKind("pocketTtsMimiDecoder", predictMimiDecoder);
        backend.registerFunctionKind("pocketTtsMimiEncoder", predictMimiEncoder);
    });
    SyntheticBackend::install();  // registered again after a registry reset
}

platform::ml::Model writeAndLoad(const fs::path& folder, const std::string& bundleName, const std::string& kind,
                                 platform::ml::ModelDescription description, Json parameters,
                                 const Json& bundleParameters) {
    registerPocketTtsKinds();
    // Bundle parameters override model parameters of the same name, so a test can change any key
    // the engines read.
    parameters.update(bundleParameters);
    return platform::ml::Model::load(
        writeSyntheticBundle(folder, bundleName, {kind, std::move(description), std::move(parameters)}));
}

}  // namespace

// Cache names use odd numbers: layer 0 gives "new_cache_1_x" and layer 2 gives "new_cache_5_x".
std::string defaultCacheOutput(int64_t layer) { return "new_cache_" + std::to_string(2 * layer + 1) + "_x"; }
std::string defaultPositionOutput(int64_t layer) { return "pos_" + std::to_string(layer); }

platform::ml::Model loadStepModel(const fs::path& folder, const StepModelOptions& options) {
    const bool isFlowLM = options.kind == StepModelKind::flowlmStep;
    auto cacheOutputs = options.cacheOutputs;
    auto positionOutputs = options.positionOutputs;
    // Each list falls back to defaults only when the caller's list is empty, and a given list is
    // used as it stands, so its length rather than layers sets the layer count.
    for (int64_t i = 0; i < options.layers; ++i) {
        if (options.cacheOutputs.empty()) cacheOutputs.push_back(defaultCacheOutput(i));
        if (options.positionOutputs.empty()) positionOutputs.push_back(defaultPositionOutput(i));
    }

    const auto dataType = outputType(options.float16Outputs);
    platform::ml::ModelDescription description;
    if (isFlowLM) {
        // bos_emb is declared, but predictStep never reads it.
        description.inputs = {floatArray("sequence", {1, 1, 32}), floatArray("bos_emb", {32})};
    } else {
        description.inputs = {floatArray("conditioning", {1, 1, kRowValues})};
    }
    // "cache<i>" and "position<i>" stay undeclared, so they take either element type: a model with
    // 16-bit outputs gets 32-bit arrays at first and its own outputs afterwards.
    for (const auto& name : cacheOutputs) description.outputs.push_back(floatArray(name, kCacheShape, dataType));
    for (const auto& name : positionOutputs) description.outputs.push_back(floatArray(name, {1}, dataType));

    // eosPosition is always stored, but predictStep uses it only when no eosScript is present.
    Json parameters = {{"model", isFlowLM ? "flowlm" : "cond"},
                       {"mode", options.mode == StepMode::copying ? "copying" : "passThrough"},
                       {"float16", options.float16Outputs},
                       {"cacheOutputs", cacheOutputs},
                       {"positionOutputs", positionOutputs},
                       {"transformerValues", options.transformerValues},
                       {"eosPosition", options.eosPosition},
                       {"extraOutputs", Json::array()}};
    if (isFlowLM && options.transformerOutput) {
        parameters["transformerOutput"] = *options.transformerOutput;
        description.outputs.push_back(floatArray(*options.transformerOutput, {1, 1, kRowValues}, dataType));
    }
    // The script is stored for both kinds, but it is read only on the flowlm path and only when an
    // end-of-speech output is named.
    if (options.eosScript) {
        parameters["eosScript"] = {{"fromStep", options.eosScript->fromStep},
                                   {"valueBits", std::bit_cast<uint32_t>(options.eosScript->value)},
                                   {"earlierBits", std::bit_cast<uint32_t>(options.eosScript->earlier)}};
    }
    if (isFlowLM && options.eosOutput) {
        parameters["eosOutput"] = *options.eosOutput;
        description.outputs.push_back(floatArray(*options.eosOutput, {1, 1, 1}, dataType));
    }
    // Extra outputs are declared as float32 even when float16Outputs is set.
    for (const auto& [name, shape] : options.extraOutputs) {
        parameters["extraOutputs"].push_back({{"name", name}, {"shape", shape}});
        description.outputs.push_back(floatArray(name, shape));
    }
    return writeAndLoad(folder, isFlowLM ? "flowlm_step.mlmodelc" : "cond_step.mlmodelc", "pocketTtsStep",
                        std::move(description), std::move(parameters), options.bundleParameters);
}

platform::ml::Model loadFlowDecoder(const fs::path& folder, const FlowDecoderOptions& options) {
    platform::ml::ModelDescription description;
    description.inputs = {floatArray("transformer_out", {1, 1024}), floatArray("latent", {1, 32}),
                          floatArray("s", {1, 1}), floatArray("t", {1, 1})};
    // The velocity is declared as [1, 32] while predictFlowDecoder sizes it by velocityValues.
    description.outputs = {floatArray(options.velocityOutput, {1, 32})};
    for (const auto& name : options.laterOutputs) description.outputs.push_back(floatArray(name, {1, 1}));
    // "record" makes the backend keep the calls that flowDecoderTimes reads back.
    Json parameters = {{"velocityOutput", options.velocityOutput},
                       {"velocityValues", options.velocityValues},
                       {"laterOutputs", options.laterOutputs},
                       {"record", true}};
    return writeAndLoad(folder, "flow_decoder.mlmodelc", "pocketTtsFlowDecoder", std::move(description),
                        std::move(parameters), options.bundleParameters);
}

std::vector<std::pair<float, float>> flowDecoderTimes() {
    std::vector<std::pair<float, float>> times;
    // Calls are looked up under "flow_decoder", the name loadFlowDecoder gives the bundle.
    for (const auto& call : SyntheticBackend::install().recordedCalls("flow_decoder")) {
        times.emplace_back(static_cast<float>(call.inputs.multiArray("s")->value(0)),
                           static_cast<float>(call.inputs.multiArray("t")->value(0)));
    }
    return times;
}

std::vector<NamedShape> mimiDecoderStates() {
    // conv0_prev's [1, 8, 6] is 48 values, matching the 48 floats that writePocketTtsPack stores
    // for it.
    return {{"attn0_offset", {1}}, {"attn1_offset", {1}}, {"conv0_prev", {1, 8, 6}}, {"extra_state", {2}}};
}

std::string mimiStateOutput(const std::string& input, MimiOutputNames names) {
    // Under byShape names, the map's at() throws for any input without an entry, such as
    // extra_state.
    if (names == MimiOutputNames::sameAsInputs) return input;
    static const std::map<std::string, std::string> byShape{
        {"attn0_offset", "var_7"}, {"attn1_offset", "var_40"}, {"conv0_prev", "var_21"}};
    return byShape.at(input);
}

std::string mimiAudioOutput(MimiOutputNames names) { return names == MimiOutputNames::byShape ? "var_3" : "audio"; }

platform::ml::Model loadMimiDecoder(const fs::path& folder, const MimiDecoderOptions& options) {
    platform::ml::ModelDescription description;
    description.inputs = {floatArray("latent", {1, 32})};
    Json stateOutputs = Json::object();
    const auto states = mimiDecoderStates();
    for (const auto& [name, shape] : states) {
        auto feature = floatArray(name, shape);
        // Only extra_state is optional, and it has no output.
        feature.isOptional = name == "extra_state";
        description.inputs.push_back(feature);
    }
    // Declared out of numeric order, so pairing by shape has to sort them.
    const std::vector<std::string> stateInputs{"attn1_offset", "conv0_prev", "attn0_offset"};
    const std::string audioOutput = mimiAudioOutput(options.names);
    description.outputs.push_back(floatArray(audioOutput, {1, 1, kFrameSamples}, outputType(options.float16Audio)));
    for (const auto& input : stateInputs) {
        const auto output = mimiStateOutput(input, options.names);
        stateOutputs[input] = output;
        // Every name in stateInputs is in states, so the search always finds a match.
        const auto state = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.first == input; });
        // Under sameAsInputs names, the state outputs are declared with an empty shape.
        const Shape shape = options.names == MimiOutputNames::byShape ? state->second : Shape{};
        description.outputs.push_back(floatArray(output, shape));
    }
    Json parameters = {{"audioOutput", audioOutput},
                       {"audioValues", options.audioValues},
                       {"float16Audio", options.float16Audio},
                       {"stateOutputs", stateOutputs},
                       {"record", true}};
    return writeAndLoad(folder, "mimi_decoder.mlmodelc", "pocketTtsMimiDecoder", std::move(description),
                        std::move(parameters), options.bundleParameters);
}

platform::ml::Model loadMimiEncoder(const fs::path& folder, const MimiEncoderOptions& options) {
    platform::ml::ModelDescription description;
    description.inputs = {anyShapeArray("audio")};
    description.outputs = {anyShapeArray("conditioning", outputType(options.float16))};
    // All four options go into the parameters, and predictMimiEncoder reads each of them.
    Json parameters = {{"embDim", options.embDim}, {"float16", options.float16}, {"rank", options.rank},
                       {"batch", options.batch}};
    return writeAndLoad(folder, "mimi_encoder.mlmodelc", "pocketTtsMimiEncoder", std::move(description),
                        std::move(parameters), options.bundleParameters);
}

platform::ml::Model loadDescribedModel(const fs::path& folder, const std::string& bundleName,
                                       const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs) {
    platform::ml::ModelDescription description;
    for (const auto& [name, shape] : inputs) description.inputs.push_back(floatArray(name, shape));
    for (const auto& [name, shape] : outputs) description.outputs.push_back(floatArray(name, shape));
    // The "scripted" kind gets an empty "outputs" object and no bundle parameters.
    return writeAndLoad(folder, bundleName, "scripted", std::move(description), {{"outputs", Json::object()}},
                        Json::object());
}

}  // namespace tessaro::testing::pocket_tts
