/*
 * Runs single steps of a TDT model's prediction and joint networks. A decoder step writes the
 * token into the caller's target array and feeds it, with the state's hidden and cell arrays,
 * through a stack-made provider. It binds those same arrays as outputs, so the new state lands in
 * place. normalizeDecoderProjection validates a projection's rank, batch, type and hidden axis,
 * then copies its hidden values into a [1, H, 1] joint input. Each joint call places one encoder
 * frame in the provider, rebinds three scalar output backings, predicts and reads the decision.
 * Every call rewrites the shared predictionOptions just before predicting.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dsp/Blas.h"
#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

namespace {

using platform::foundation::describeList;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

// Length of the projection's hidden axis; every projection copy moves exactly this many floats.
constexpr int64_t decoderHiddenSize = ASRConstants::decoderHiddenSize;

// The decoder step's inputs over the caller's arrays; made on the stack per step, so a step
// allocates no provider.
class DecoderStepInput final : public FeatureProvider {
public:
    // Holds references only, so the four arrays must outlive the prediction that reads this
    // provider.
    DecoderStepInput(const MultiArray& targets, const MultiArray& targetLength, const MultiArray& hidden,
                     const MultiArray& cell)
        : targets_(targets), targetLength_(targetLength), hidden_(hidden), cell_(cell) {}

    std::vector<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }

    std::optional<FeatureValue> featureValue(const std::string& name) const override {
        const std::string_view key = name;
        if (key == "targets") return FeatureValue(targets_);
        if (key == "target_length") return FeatureValue(targetLength_);
        if (key == "h_in") return FeatureValue(hidden_);
        if (key == "c_in") return FeatureValue(cell_);
        return std::nullopt;
    }

private:
    const MultiArray& targets_;
    const MultiArray& targetLength_;
    const MultiArray& hidden_;
    const MultiArray& cell_;
};

// Replaces the backings, given in name order; when the names are those already there (calls of
// one network) only arrays that differ are swapped in, so the map keeps its nodes.
template <size_t N>
void replaceOutputBackings(PredictionOptions& options,
                           const std::array<std::pair<std::string_view, const MultiArray*>, N>& backings) {
    // The names are compared with the map and the array walked in step, so they match only when
    // the map iterates in the same order as the array lists them.
    auto& map = options.outputBackings;
    // The size check comes first, so std::equal never reads past the array's N entries.
    const bool sameNames =
        map.size() == N && std::equal(map.begin(), map.end(), backings.begin(), [](const auto& entry, const auto& backing) {
            return entry.first == backing.first;
        });
    // A different name set, such as a joint call after a decoder call on the same options, clears
    // and rebuilds the map.
    if (!sameNames) {
        map.clear();
        for (const auto& [name, array] : backings) map.emplace(std::string(name), *array);
        return;
    }
    // Entries are walked alongside the backings; an entry already holding the same array object is
    // left alone, and otherwise its handle is reassigned without removing the node.
    auto entry = map.begin();
    for (const auto& [name, array] : backings) {
        if (!entry->second.isSameObject(*array)) entry->second = *array;
        ++entry;
    }
}

// The returned reference aliases the provider's array, so it is valid only while output lives.
const MultiArray& requireJointOutput(const DictionaryFeatureProvider& output, const std::string& key) {
    const MultiArray* array = output.multiArrayPointer(key);
    if (!array) throw ASRError::processingFailed("Joint decision output missing " + key);
    return *array;
}

// Element 0 as an int; a non-integer output type is saturated so no value is undefined. Element 0
// lies at the data pointer whatever the strides.
int intElement0(const MultiArray& array) {
    // The int32 case reads the first element directly; other types go through value(0) as a
    // double.
    if (array.dataType() == MultiArrayDataType::int32) return *static_cast<const int32_t*>(array.dataPointer());
    const double value = array.value(0);
    // NaN maps to 0, and values beyond int's range clamp to its ends, e.g. 3e9 gives INT_MAX;
    // otherwise truncation toward zero makes 2.7 into 2.
    if (std::isnan(value)) return 0;
    if (value <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (value >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

// Copies every element of an optional output into a vector, converting Element to Result; an
// absent output yields nothing and a wrong element type throws.
template <typename Element, typename Result>
std::optional<std::vector<Result>> extractArray(const FeatureProvider& output, const std::string& key,
                                                MultiArrayDataType expected, const char* expectedName) {
    auto array = output.multiArray(key);
    if (!array) return std::nullopt;
    if (array->dataType() != expected) {
        throw ASRError::processingFailed(std::string("Expected ") + expectedName + " for " + key + ", got " +
                                         std::to_string(platform::ml::rawValue(array->dataType())));
    }
    const Element* data = array->template data<Element>();
    std::vector<Result> values(static_cast<size_t>(array->count()));
    // Through the strides, so a padded output yields its elements and not its padding.
    const bool dense = array->hasDenseStrides();
    for (int64_t i = 0; i < array->count(); ++i) {
        values[static_cast<size_t>(i)] = static_cast<Result>(data[dense ? i : array->storageOffset(i)]);
    }
    return values;
}

float floatElement0(const MultiArray& array) {
    if (array.dataType() == MultiArrayDataType::float32) return *static_cast<const float*>(array.dataPointer());
    return static_cast<float>(array.value(0));
}

// Reads the three required scalar outputs and, when asked, the top-K pair.
TdtJointDecision readJointDecision(const DictionaryFeatureProvider& output, bool needsTopK) {
    // Made once, so reading a decision builds no names.
    static const std::string tokenIdKey = "token_id", tokenProbKey = "token_prob", durationKey = "duration";
    const MultiArray& tokenId = requireJointOutput(output, tokenIdKey);
    const MultiArray& tokenProb = requireJointOutput(output, tokenProbKey);
    const MultiArray& duration = requireJointOutput(output, durationKey);
    // Only the element count is checked, so any single-element shape passes, e.g. [1] or [1, 1].
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    TdtJointDecision decision;
    decision.token = intElement0(tokenId);
    decision.probability = floatElement0(tokenProb);
    decision.durationBin = intElement0(duration);
    // Without needsTopK the top-K fields stay empty even when the model produced them.
    if (!needsTopK) return decision;
    decision.topKIds = TdtModelInference::extractInt32Array(output, "top_k_ids");
    decision.topKLogits = TdtModelInference::extractFloat32Array(output, "top_k_logits");
    // Exactly one of the two being present is an error; both absent is accepted and leaves both
    // empty.
    if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    // When both are present, ids and logits must pair one to one, e.g. 5 ids with 4 logits throws.
    if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size()) {
        throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                         std::to_string(decision.topKIds->size()) + " vs " +
                                         std::to_string(decision.topKLogits->size()));
    }
    return decision;
}

// Dimensions joined by "x", e.g. {1, 4, 1} gives "1x4x1"; an empty shape gives an empty string.
std::string joinedDimensions(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

}  // namespace

DictionaryFeatureProvider TdtModelInference::runDecoder(int token, TdtDecoderState& state,
                                                        const platform::ml::Model& model,
                                                        const MultiArray& targetArray,
                                                        const MultiArray& targetLengthArray) {
    MultiArray target = targetArray;  // a handle onto the caller's array
    // Only element 0 is written; targetLengthArray is passed through as the caller prepared it.
    target.setValue(0, token);
    const DecoderStepInput input(targetArray, targetLengthArray, state.hiddenState, state.cellState);
    // Backings are listed in name order, c_out before h_out; binding the state's arrays makes the
    // network write the new hidden and cell states straight into the arrays it reads as h_in and
    // c_in.
    replaceOutputBackings<2>(predictionOptions, {{{"c_out", &state.cellState}, {"h_out", &state.hiddenState}}});
    DictionaryFeatureProvider output = model.prediction(input, predictionOptions);
    state.update(output);
    return output;
}

MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection,
                                                         const std::optional<MultiArray>& destination) {
    // Checks run in order: rank 3, batch 1, float32, then which axis carries the hidden size.
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + describeList(shape));
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != MultiArrayDataType::float32) {
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         platform::ml::dataTypeName(projection.dataType()));
    }
    size_t hiddenAxis = 0;
    // Axis 2 is tried first, so a [1, H, H] projection is read along axis 2.
    if (shape[2] == decoderHiddenSize) {
        hiddenAxis = 2;
    } else if (shape[1] == decoderHiddenSize) {
        hiddenAxis = 1;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describeList(shape));
    }
    // The other non-batch axis (3 - hiddenAxis, i.e. 1 or 2) must be length 1, e.g. [1, 1, H]
    // passes and [1, 2, H] throws.
    if (shape[3 - hiddenAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describeList(shape));
    }

    const std::vector<int64_t> stepShape = {1, decoderHiddenSize, 1};
    // A given destination is reused as is; otherwise a fresh aligned array is made.
    MultiArray target = destination ? *destination
                                    : ANEMemoryUtils::createAlignedArray(stepShape, MultiArrayDataType::float32, true);
    if (target.dataType() != MultiArrayDataType::float32 || target.shape() != stepShape) {
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinedDimensions(target.shape()));
    }
    // Only the stride along the hidden axis matters, since the other axes have length 1.
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    const int64_t destinationStride = target.strides()[1];
    // Both strides must fit in int32 before the copy.
    if (!std::in_range<int32_t>(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    if (!std::in_range<int32_t>(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    const float* source = projection.data<float>();
    float* destinationData = target.data<float>();
    // When both sides are contiguous, one block move is used; memmove tolerates overlap, and a
    // projection that already is the destination is not copied at all.
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destinationData) {
            std::memmove(destinationData, source, static_cast<size_t>(decoderHiddenSize) * sizeof(float));
        }
    } else {
        platform::dsp::copyStrided(static_cast<size_t>(decoderHiddenSize), source, sourceStride, destinationData,
                                   destinationStride);
    }
    return target;
}

// The frame is copied into the provider's encoder step before runJoint reads the provider.
TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                                     const platform::ml::Model& model, float* encoderDestPtr,
                                                     int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const MultiArray& tokenIdBacking,
                                                     const MultiArray& tokenProbBacking,
                                                     const MultiArray& durationBacking, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    return runJoint(model, inputProvider, tokenIdBacking, tokenProbBacking, durationBacking, needsTopK);
}

// Repoints the provider's encoder-step view at the frame instead of copying it.
TdtJointDecision TdtModelInference::runJointOnFrame(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                                    const platform::ml::Model& model,
                                                    const ReusableJointInputProvider& inputProvider,
                                                    const MultiArray& tokenIdBacking,
                                                    const MultiArray& tokenProbBacking,
                                                    const MultiArray& durationBacking, bool needsTopK) {
    encoderFrames.moveFrameArray(inputProvider.encoderStep(), timeIndex);
    return runJoint(model, inputProvider, tokenIdBacking, tokenProbBacking, durationBacking, needsTopK);
}

// Rebinds the three outputs to the caller's scalar backings in name order, then predicts from the
// provider as it stands.
TdtJointDecision TdtModelInference::runJoint(const platform::ml::Model& model,
                                             const ReusableJointInputProvider& inputProvider,
                                             const MultiArray& tokenIdBacking, const MultiArray& tokenProbBacking,
                                             const MultiArray& durationBacking, bool needsTopK) {
    replaceOutputBackings<3>(predictionOptions, {{{"duration", &durationBacking},
                                                  {"token_id", &tokenIdBacking},
                                                  {"token_prob", &tokenProbBacking}}});
    const DictionaryFeatureProvider output = model.prediction(inputProvider, predictionOptions);
    return readJointDecision(output, needsTopK);
}

std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const FeatureProvider& output,
                                                                     const std::string& key) {
    return extractArray<int32_t, int>(output, key, MultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const FeatureProvider& output,
                                                                         const std::string& key) {
    return extractArray<float, float>(output, key, MultiArrayDataType::float32, "Float32");
}

}  // namespace tessaro
