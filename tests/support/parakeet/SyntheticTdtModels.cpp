/*
 * Provides synthetic TDT prediction and joint engines for the synthetic backend, and the encoder
 * arrays that drive them. makeScriptedEncoderOutput packs a JointScript into an encoder-shaped
 * array. Each frame sliced from that array reaches JointEngine as "encoder_step", while
 * "decoder_step" carries the DecoderEngine projection, whose element 0 is the token last fed. The
 * joint uses that token to step through a frame's choices. registerKinds installs both kinds once,
 * and each loader writes a bundle description before loading it.
 */
#include "tests/support/parakeet/SyntheticTdtModels.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/ml/ModelBackend.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing {

namespace {

using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

// Taken from the recognizer's constants, so the declared state and projection shapes follow them.
constexpr int64_t decoderHiddenSize = ASRConstants::decoderHiddenSize;

// The caller's backing for an output, else a new array.
MultiArray outputArray(const PredictionOptions& options, const std::string& name, std::vector<int64_t> shape,
                       MultiArrayDataType dataType) {
    // A backing given in the options under this name is returned as is, so the engine writes into
    // the caller's array; shape and dataType apply only to a new array.
    auto backing = options.outputBackings.find(name);
    if (backing != options.outputBackings.end()) return backing->second;
    return MultiArray(std::move(shape), dataType);
}

// Float elements by logical index, through the strides.
class FloatElements {
public:
    // Keeps a reference to the array, which must outlive this view. Dense arrays are indexed
    // directly; for the others, each logical index is mapped through storageOffset.
    explicit FloatElements(const MultiArray& array)
        : array_(array), data_(array.data<float>()), dense_(array.hasDenseStrides()) {}
    // Const, yet it returns a writable element, so a const view can serve as an output target.
    float& operator[](int64_t index) const { return data_[dense_ ? index : array_.storageOffset(index)]; }

private:
    const MultiArray& array_;
    float* data_;
    bool dense_;
};

class DecoderEngine final : public ModelEngine {
public:
    // timeMajorOutput defaults to false, giving "decoder" as [1, H, 1].
    explicit DecoderEngine(const Json& parameters) : timeMajor_(parameters.value("timeMajorOutput", false)) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions& options,
                                      ModelEngineState*) const override {
        // Only element 0 of "targets" is read; "target_length" is never required.
        const int token = static_cast<int>(requireArrayInput(input, "targets").value(0));
        const MultiArray hiddenIn = requireArrayInput(input, "h_in");
        const MultiArray cellIn = requireArrayInput(input, "c_in");
        const MultiArray hiddenOut = outputArray(options, "h_out", hiddenIn.shape(), MultiArrayDataType::float32);
        const MultiArray cellOut = outputArray(options, "c_out", cellIn.shape(), MultiArrayDataType::float32);
        // Element by element, reading before writing, so backings that alias the inputs work.
        const FloatElements hiddenSource(hiddenIn), hiddenTarget(hiddenOut), cellTarget(cellOut);
        // Worked example: from a zeroed state, three steps leave each h_out element at 3, which
        // the projection reports in element 1.
        for (int64_t i = 0; i < hiddenIn.count(); ++i) hiddenTarget[i] = hiddenSource[i] + 1.0f;
        // c_out records the token fed in every element, whatever c_in held.
        for (int64_t i = 0; i < cellIn.count(); ++i) cellTarget[i] = static_cast<float>(token);

        const std::vector<int64_t> shape =
            timeMajor_ ? std::vector<int64_t>{1, 1, decoderHiddenSize} : std::vector<int64_t>{1, decoderHiddenSize, 1};
        MultiArray projection = outputArray(options, "decoder", shape, MultiArrayDataType::float32);
        // The zero fill clears whatever a reused backing still holds before the two marked
        // elements are set.
        projection.fill(0.0);
        projection.setValue(0, token);
        // Read after the loop, so it is the updated step count, not the input's.
        projection.setValue(1, hiddenOut.value(0));
        return DictionaryFeatureProvider{{"decoder", projection}, {"h_out", hiddenOut}, {"c_out", cellOut}};
    }

private:
    bool timeMajor_;
};

class JointEngine final : public ModelEngine {
public:
    // Missing parameters fall back to the blankId default, no top-K table, and all four top-K
    // switches off.
    explicit JointEngine(const Json& parameters)
        : blankId_(parameters.value("blankId", 8192)),
          topK_(parameters.value("topK", Json())),
          idsOnly_(parameters.value("topKIdsOnly", false)),
          logitsOnly_(parameters.value("topKLogitsOnly", false)),
          idsAsFloat_(parameters.value("topKIdsAsFloat", false)),
          logitsShort_(parameters.value("topKLogitsShort", false)) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions& options,
                                      ModelEngineState*) const override {
        const MultiArray frame = requireArrayInput(input, "encoder_step");
        const int lastFed = static_cast<int>(requireArrayInput(input, "decoder_step").value(0));
        // Element 0 of the step is the frame index and element 1 the number of choices, so choice
        // j sits at elements 2 + 3j through 4 + 3j.
        const int choiceCount = static_cast<int>(frame.value(1));
        // A frame with no choices reads as the blank, with bin 0 and probability 1.
        int token = blankId_, bin = 0;
        float probability = 1.0f;
        if (choiceCount > 0) {
            int chosen = 0;
            // Worked example: for choices A, B, lastFed A gives chosen 1 (B), lastFed B gives (1 +
            // 1) % 2 = 0 (A), and any other token keeps 0. With a single choice A, lastFed A still
            // yields A. When several choices match lastFed, the last match decides.
            for (int j = 0; j < choiceCount; ++j) {
                if (static_cast<int>(frame.value(2 + 3 * j)) == lastFed) chosen = (j + 1) % choiceCount;
            }
            token = static_cast<int>(frame.value(2 + 3 * chosen));
            bin = static_cast<int>(frame.value(3 + 3 * chosen));
            probability = static_cast<float>(frame.value(4 + 3 * chosen));
        }

        DictionaryFeatureProvider result;
        const auto scalar = [&](const char* name, MultiArrayDataType dataType, double value) {
            MultiArray array = outputArray(options, name, {1, 1, 1}, dataType);
            array.fill(value);
            result.set(name, array);
        };
        scalar("token_id", MultiArrayDataType::int32, token);
        scalar("token_prob", MultiArrayDataType::float32, probability);
        scalar("duration", MultiArrayDataType::int32, bin);
        // Top-K arrays are added only when a "topK" parameter was given; otherwise the declared
        // top_k outputs are absent from the result.
        if (!topK_.is_null()) addTopK(result, token);
        return result;
    }

private:
    void addTopK(DictionaryFeatureProvider& result, int token) const {
        // These defaults, a one-entry list of the emitted token with logit 0, are used when the
        // table has no key for this token.
        std::vector<double> ids = {static_cast<double>(token)};
        std::vector<double> logits = {0.0};
        // Keys are the token id as decimal text, e.g. "42". An entry is read through at, so both
        // "ids" and "logits" must be present.
        if (auto entry = topK_.find(std::to_string(token)); entry != topK_.end()) {
            ids = entry->at("ids").get<std::vector<double>>();
            logits = entry->at("logits").get<std::vector<double>>();
        }
        // logitsShort drops the last logit, e.g. three ids with two logits; the empty check keeps
        // pop_back off an empty vector.
        if (logitsShort_ && !logits.empty()) logits.pop_back();
        // These arrays are always newly made, never taken from output backings.
        const auto vector = [](const std::vector<double>& values, MultiArrayDataType dataType) {
            MultiArray array({1, 1, static_cast<int64_t>(values.size())}, dataType);
            for (size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<int64_t>(i), values[i]);
            return array;
        };
        // idsAsFloat changes only the ids' data type; the logits are always float32.
        if (!logitsOnly_) {
            result.set("top_k_ids",
                       vector(ids, idsAsFloat_ ? MultiArrayDataType::float32 : MultiArrayDataType::int32));
        }
        if (!idsOnly_) result.set("top_k_logits", vector(logits, MultiArrayDataType::float32));
    }

    int blankId_;
    Json topK_;
    bool idsOnly_, logitsOnly_, idsAsFloat_, logitsShort_;
};

void registerKinds() {
    // call_once registers the kinds once per process, even if loaders run concurrently.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind("tdt-decoder", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<DecoderEngine>(request.parameters);
        });
        backend.registerKind("tdt-joint", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<JointEngine>(request.parameters);
        });
    });
}

FeatureDescription floatArray(std::string name, std::vector<int64_t> shape = {}) {
    return FeatureDescription::multiArray(std::move(name), MultiArrayDataType::float32, std::move(shape));
}

FeatureDescription intArray(std::string name, std::vector<int64_t> shape = {}) {
    return FeatureDescription::multiArray(std::move(name), MultiArrayDataType::int32, std::move(shape));
}

platform::ml::Model writeAndLoad(const std::filesystem::path& folder, const std::string& bundleName,
                                 SyntheticModelDefinition spec, const Json& extra) {
    // Registered first, so the kinds exist when the bundle is loaded.
    registerKinds();
    // extra is applied last, so its keys override parameters the loaders set, such as blankId or
    // timeMajorOutput.
    for (const auto& [key, value] : extra.items()) spec.parameters[key] = value;
    return platform::ml::Model::load(writeSyntheticBundle(folder, bundleName, spec));
}

}  // namespace

MultiArray makeScriptedEncoderOutput(const JointScript& script, int64_t hiddenSize, EncoderLayout layout,
                                     bool paddedRows) {
    // One frame per script entry, e.g. a script of 4 entries gives T = 4.
    const auto frameCount = static_cast<int64_t>(script.size());
    const std::vector<int64_t> shape = layout == EncoderLayout::hiddenMajor
                                           ? std::vector<int64_t>{1, hiddenSize, frameCount}
                                           : std::vector<int64_t>{1, frameCount, hiddenSize};
    // paddedRows asks for the aligned array; writing through setValue with full indices keeps the
    // values out of any row padding.
    MultiArray output = paddedRows ? ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, true)
                                   : MultiArray(shape, MultiArrayDataType::float32);
    for (int64_t t = 0; t < frameCount; ++t) {
        const auto& choices = script[static_cast<size_t>(t)];
        // Worked example: frame t = 2 with one choice (token 7, bin 1, probability 0.5) packs as
        // [2, 1, 7, 1, 0.5], five values.
        std::vector<double> values = {static_cast<double>(t), static_cast<double>(choices.size())};
        for (const auto& choice : choices) {
            values.insert(values.end(), {static_cast<double>(choice.token), static_cast<double>(choice.durationBin),
                                         static_cast<double>(choice.probability)});
        }
        // Checked frame by frame, so a throw comes after earlier frames are already written into
        // an array the caller never receives.
        if (static_cast<int64_t>(values.size()) > hiddenSize) {
            throw std::invalid_argument("frame " + std::to_string(t) + " does not fit the hidden size");
        }
        for (size_t h = 0; h < values.size(); ++h) {
            const auto hidden = static_cast<int64_t>(h);
            output.setValue(layout == EncoderLayout::hiddenMajor ? std::vector<int64_t>{0, hidden, t}
                                                                 : std::vector<int64_t>{0, t, hidden},
                            values[h]);
        }
    }
    return output;
}

// Truncates element 0, which makeScriptedEncoderOutput set to the frame index.
int encoderStepFrame(const MultiArray& encoderStep) { return static_cast<int>(encoderStep.value(0)); }

platform::ml::Model loadSyntheticTdtDecoder(const std::filesystem::path& folder,
                                            const SyntheticTdtDecoderOptions& options) {
    // The state shape follows options.layers, e.g. the default 2 layers gives [2, 1, hidden].
    const std::vector<int64_t> stateShape = {options.layers, 1, decoderHiddenSize};
    SyntheticModelDefinition spec;
    spec.kind = "tdt-decoder";
    spec.description.inputs = {intArray("targets", {1, 1}), intArray("target_length", {1}),
                               floatArray("h_in", stateShape), floatArray("c_in", stateShape)};
    // "decoder" is declared without a shape, unlike the two states.
    spec.description.outputs = {floatArray("decoder"), floatArray("h_out", stateShape),
                                floatArray("c_out", stateShape)};
    spec.parameters["timeMajorOutput"] = options.timeMajorOutput;
    return writeAndLoad(folder, "Decoder.mlmodelc", std::move(spec), options.extra);
}

platform::ml::Model loadSyntheticTdtJoint(const std::filesystem::path& folder, const SyntheticTdtJointOptions& options) {
    SyntheticModelDefinition spec;
    spec.kind = "tdt-joint";
    spec.description.inputs = {floatArray("encoder_step", {1, options.encoderHiddenSize, 1}),
                               floatArray("decoder_step", {1, decoderHiddenSize, 1})};
    // All five outputs are declared, though top_k_ids and top_k_logits appear in a result only
    // when topK is set.
    spec.description.outputs = {intArray("token_id"), floatArray("token_prob"), intArray("duration"),
                                intArray("top_k_ids"), floatArray("top_k_logits")};
    spec.parameters["blankId"] = options.blankId;
    // topK is passed on only when set, matching the engine's is_null test.
    if (!options.topK.is_null()) spec.parameters["topK"] = options.topK;
    return writeAndLoad(folder, "JointDecision.mlmodelc", std::move(spec), options.extra);
}

}  // namespace tessaro::testing
