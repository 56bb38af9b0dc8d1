/*
 * Picks one reading for each polyphonic character the caller names, by running the g2pW classifier
 * once per target over a single tokenization of the whole text. disambiguate holds the mutex for
 * the whole batch and encodes the characters once. For each target it passes that target's token
 * position to runOne, which packs the four int32 inputs through makeInt32Array, runs the model and
 * turns its logits into plain floats with flatten. The highest logit among the character's own
 * catalog candidates is then mapped to its bopomofo label.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ml/MultiArray.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

MandarinG2pwModel::InferenceError::InferenceError(Kind kind, std::string description, std::string text)
    : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(std::string name) {
    return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing", name);
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(std::string text) {
    return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + text, text);
}

MandarinG2pwModel::MandarinG2pwModel(platform::ml::Model model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                               const std::vector<int64_t>& targets) {
    std::map<int64_t, std::string> chosen;
    // With no targets the call returns before locking or encoding, so a text without polyphones
    // never touches the model.
    if (targets.empty()) return chosen;
    // The lock covers the encoding and every model call of this request, so concurrent requests
    // run one after another.
    const std::lock_guard lock(mutex_);
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    for (const int64_t target : targets) {
        // A target past the encoded positions is a character the tokenizer cut off at maxLength;
        // it is skipped rather than reported.
        if (target < 0 || target >= static_cast<int64_t>(chars.size()) ||
            target >= static_cast<int64_t>(encoded.tokenPositionForChar.size())) {
            continue;
        }
        const std::vector<int64_t>* candidates = catalog_.candidates(chars[static_cast<size_t>(target)]);
        if (candidates == nullptr || candidates->empty()) continue;
        const std::vector<float> logits = runOne(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                                 encoded.tokenPositionForChar[static_cast<size_t>(target)]);
        // Only the character's own candidates compete; NaN never beats, so ties and NaN keep the earlier one.
        int64_t best = candidates->front();
        // Starting below every finite score lets the first in-range candidate with a real logit
        // take the lead. If every candidate is out of the logits' range, best stays the catalog's
        // first candidate. Example: candidates {7, 12} whose logits are both 1.5 choose 7.
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const int64_t candidate : *candidates) {
            if (candidate < 0 || candidate >= static_cast<int64_t>(logits.size())) continue;
            const float score = logits[static_cast<size_t>(candidate)];
            if (score > bestScore) {
                best = candidate;
                bestScore = score;
            }
        }
        // A candidate without a bopomofo label leaves the target out of the result; a repeated
        // target is written again with the same choice.
        if (auto label = catalog_.bopomofo(best)) chosen.insert_or_assign(target, std::move(*label));
    }
    return chosen;
}

std::vector<float> MandarinG2pwModel::runOne(const std::vector<int32_t>& inputIds,
                                             const std::vector<int32_t>& attentionMask,
                                             const std::vector<int32_t>& tokenTypeIds, int64_t targetPosition) const {
    const auto length = static_cast<int64_t>(inputIds.size());
    // The position travels as a single int32 element, so any index beyond 32 bits is refused here.
    if (targetPosition < 0 || targetPosition > std::numeric_limits<int32_t>::max()) {
        throw InferenceError::shapeMismatch("target position " + std::to_string(targetPosition) +
                                            " does not fit 32 bits");
    }
    // Each sequence input takes its shape [1, length] from inputIds, so a mask or type list of
    // another length fails in makeInt32Array with shapeMismatch.
    const platform::ml::DictionaryFeatureProvider input{
        {"input_ids", makeInt32Array(inputIds, {1, length})},
        {"attention_mask", makeInt32Array(attentionMask, {1, length})},
        {"token_type_ids", makeInt32Array(tokenTypeIds, {1, length})},
        {"target_position", makeInt32Array({static_cast<int32_t>(targetPosition)}, {1})},
    };
    const platform::ml::DictionaryFeatureProvider output = model_.prediction(input);
    const auto logits = output.featureValue("logits");
    const auto array = logits ? logits->multiArrayValue() : std::nullopt;
    // Both a missing "logits" feature and one that is not a multi-array end here.
    if (!array) throw InferenceError::missingOutput("logits");
    return flatten(*array);
}

MultiArray MandarinG2pwModel::makeInt32Array(const std::vector<int32_t>& values, std::vector<int64_t> shape) {
    MultiArray array(shape, MultiArrayDataType::int32);
    // Example: shape {1, 5} with 4 values throws "expected 5 elements for shape [1, 5], got 4".
    if (array.count() != static_cast<int64_t>(values.size())) {
        std::string written = "[";
        for (size_t i = 0; i < shape.size(); ++i) written += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
        throw InferenceError::shapeMismatch("expected " + std::to_string(array.count()) + " elements for shape " +
                                            written + "], got " + std::to_string(values.size()));
    }
    // Skipping the copy for an empty vector keeps a possibly null data pointer out of memcpy.
    if (!values.empty()) std::memcpy(array.data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const MultiArray& array) {
    const auto count = static_cast<size_t>(array.count());
    // Dense float32 storage is copied in one block; any other type or stride layout is read
    // element by element through value and narrowed to float.
    if (array.dataType() == MultiArrayDataType::float32 && array.hasDenseStrides()) {
        const float* data = array.data<float>();
        return std::vector<float>(data, data + count);
    }
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.value(static_cast<int64_t>(i)));
    return values;
}

}  // namespace tessaro
