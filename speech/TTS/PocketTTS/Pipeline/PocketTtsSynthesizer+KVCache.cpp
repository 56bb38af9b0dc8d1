/*
 * Builds and advances the per-layer KV caches of the two transformer step models. A KVCacheState
 * holds one [2, 1, kvCacheMaxLen, 16, 64] cache and one [1] position per layer. A state starts
 * empty (zeros at position 0), from a voice snapshot, or from cond_step run over the voice prompt
 * rows. Each cond_step or flowlm_step prediction then takes every layer's cache and position as
 * inputs and replaces them with the outputs the layer keys name. Text prefill runs cond_step once
 * per token embedding, and input rows are checked before the first prediction.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Values in one sequence slot of a plane: 16 × 64 = 1024.
constexpr int64_t kKvCacheRowValues = 16 * 64;
// One of the two leading planes of a cache, spanning all kvCacheMaxLen slots.
constexpr int64_t kKvCachePlaneValues = PocketTtsConstants::kvCacheMaxLen * kKvCacheRowValues;
// Every cache has full capacity, whatever the prefilled length; a snapshot fills only the leading
// slots of each plane.
const std::vector<int64_t> kKvCacheArrayShape{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};

MultiArray positionArray(float position) { return pocket_tts::makeFloatArray({1}, std::span(&position, 1)); }

// The step inputs of every layer, after the step's own inputs.
DictionaryFeatureProvider stepInputs(std::vector<DictionaryFeatureProvider::Entry> entries,
                                     const PocketTtsSynthesizer::KVCacheState& state,
                                     const PocketTtsLayerKeys& layerKeys) {
    // All three counts are checked against the cache keys, so a state built for another layer
    // count fails before any prediction. Layer i goes in as "cache<i>" and "position<i>", so layer
    // 0 is "cache0" and "position0".
    const size_t layers = layerKeys.cacheKeys.size();
    if (state.caches.size() != layers || state.positions.size() != layers ||
        layerKeys.positionKeys.size() != layers) {
        throw PocketTTSError::processingFailed(
            "KV cache of " + std::to_string(state.caches.size()) + " caches and " +
            std::to_string(state.positions.size()) + " positions does not fit layer keys of " +
            std::to_string(layers) + " caches and " + std::to_string(layerKeys.positionKeys.size()) + " positions");
    }
    entries.reserve(entries.size() + 2 * layers);
    for (size_t i = 0; i < layers; ++i) {
        entries.emplace_back("cache" + std::to_string(i), state.caches[i]);
        entries.emplace_back("position" + std::to_string(i), state.positions[i]);
    }
    return DictionaryFeatureProvider(std::move(entries));
}

// Takes every layer's new cache and position from the step's outputs, by reference.
void takeLayerOutputs(const DictionaryFeatureProvider& outputs, PocketTtsSynthesizer::KVCacheState& state,
                      const PocketTtsLayerKeys& layerKeys, const std::string& missingCache,
                      const std::string& missingPosition) {
    // Replaces the layers in index order; each error text is the given prefix followed by the
    // missing key.
    for (size_t i = 0; i < layerKeys.cacheKeys.size(); ++i) {
        const MultiArray* cache = outputs.multiArrayPointer(layerKeys.cacheKeys[i]);
        if (!cache) throw PocketTTSError::processingFailed(missingCache + layerKeys.cacheKeys[i]);
        const MultiArray* position = outputs.multiArrayPointer(layerKeys.positionKeys[i]);
        if (!position) throw PocketTTSError::processingFailed(missingPosition + layerKeys.positionKeys[i]);
        state.caches[i] = *cache;
        state.positions[i] = *position;
    }
}

// The position as the log shows it: a whole number when it is one a 64-bit integer holds.
std::string describePosition(double position) {
    // The bounds are -2^63 and 2^63, both exact in a double, so every value that passes converts
    // to int64_t without overflow. 12.7 prints as 12, while NaN or 1e30 go to describe.
    if (std::isfinite(position) && position >= -9223372036854775808.0 && position < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(position));
    }
    return platform::foundation::describe(position);
}

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

// Each layer gets a full-size zero cache and position 0; a layer count of zero or less gives an
// empty state.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int64_t layers) {
    KVCacheState state;
    for (int64_t i = 0; i < layers; ++i) {
        state.caches.emplace_back(kKvCacheArrayShape, MultiArrayDataType::float32);  // zero-filled
        state.positions.push_back(positionArray(0));
    }
    return state;
}

// Per layer, the snapshot stores the seqLen filled slots of both planes back to back, 2 × seqLen ×
// 1024 floats. The first half goes to the start of plane 0 and the second half to the start of
// plane 1, and the rest stays zero. With seqLen 3, floats 0–3071 fill plane 0 and floats 3072–6143
// start at kvCacheMaxLen × 1024. The position is taken from the layer's offset, not from seqLen.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers) {
    const auto snapshotLayers = static_cast<int64_t>(snapshot.layers.size());
    if (snapshotLayers != layers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshotLayers) +
                                               " != model layer count " + std::to_string(layers));
    }
    const int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > PocketTtsConstants::kvCacheMaxLen) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds model capacity " +
                                               std::to_string(PocketTtsConstants::kvCacheMaxLen));
    }
    // With 0 <= S <= 512 the row counts below cannot overflow.
    if (seqLen < 0) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    }
    const int64_t planeValues = seqLen * kKvCacheRowValues;
    KVCacheState state;
    for (int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<size_t>(i)];
        const auto floatCount = static_cast<int64_t>(layer.cache.size());
        if (floatCount != 2 * planeValues) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(floatCount) + " floats, expected " +
                                                   std::to_string(2 * planeValues));
        }
        MultiArray cache(kKvCacheArrayShape, MultiArrayDataType::float32);
        // With seqLen 0 the layer must hold no floats, and its cache stays all zeros.
        if (planeValues > 0) {
            float* values = cache.data<float>();
            const size_t planeBytes = static_cast<size_t>(planeValues) * sizeof(float);
            std::memcpy(values, layer.cache.data(), planeBytes);
            std::memcpy(values + kKvCachePlaneValues, layer.cache.data() + planeValues, planeBytes);
        }
        state.caches.push_back(std::move(cache));
        state.positions.push_back(positionArray(static_cast<float>(layer.offset)));
    }
    return state;
}

// Each array gets a fresh buffer of the same shape and type, so advancing the clone leaves the
// source unchanged, as each session chunk needs.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    // copyElements copies dense arrays a block at a time and honours the strides of any other.
    const auto copies = [](const std::vector<MultiArray>& arrays) {
        std::vector<MultiArray> result;
        result.reserve(arrays.size());
        for (const auto& array : arrays) {
            MultiArray copy(array.shape(), array.dataType());
            platform::ml::copyElements(array, copy);
            result.push_back(std::move(copy));
        }
        return result;
    };
    KVCacheState clone;
    clone.caches = copies(state.caches);
    clone.positions = copies(state.positions);
    return clone;
}

// The bounds are checked without computing offset + dim, so huge values cannot overflow. With 1024
// values, offset 1000 and dim 32 fail because 32 > 1024 − 1000 = 24.
MultiArray PocketTtsSynthesizer::createConditioningToken(std::span<const float> from, int64_t offset, int64_t dim) {
    const auto available = static_cast<int64_t>(from.size());
    if (offset < 0 || dim < 0 || offset > available || dim > available - offset) {
        throw PocketTTSError::processingFailed("conditioning row of " + std::to_string(dim) + " values at " +
                                               std::to_string(offset) + " lies outside " + std::to_string(available) +
                                               " values");
    }
    return pocket_tts::makeFloatArray({1, 1, dim}, from.subspan(static_cast<size_t>(offset), static_cast<size_t>(dim)));
}

// Advances every layer by one conditioning token; the state must already match the layer keys.
void PocketTtsSynthesizer::runCondStep(const MultiArray& conditioning, KVCacheState& state,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
    const auto outputs = model.prediction(stepInputs({{"conditioning", conditioning}}, state, layerKeys));
    takeLayerOutputs(outputs, state, layerKeys, "Missing cond_step cache output: ",
                     "Missing cond_step position output: ");
}

PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const MultiArray& sequence,
                                                                           const MultiArray& bosEmb,
                                                                           KVCacheState& state,
                                                                           const platform::ml::Model& model,
                                                                           const PocketTtsLayerKeys& layerKeys) {
    // Both optional keys are required here, so cond_step keys, which have none, fail before any
    // prediction.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    }
    const auto outputs =
        model.prediction(stepInputs({{"sequence", sequence}, {"bos_emb", bosEmb}}, state, layerKeys));
    const MultiArray* transformerOut = outputs.multiArrayPointer(*layerKeys.transformerOut);
    if (!transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const MultiArray* eos = outputs.multiArrayPointer(*layerKeys.eosLogit);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    // The EOS logit is the first float of its output; the transformer output is returned as the
    // whole array.
    const float eosLogit = pocket_tts::readLeadingFloats(*eos, 1, "flowlm_step EOS logit output").front();
    takeLayerOutputs(outputs, state, layerKeys, "Missing flowlm_step cache output: ",
                     "Missing flowlm_step position output: ");
    return {*transformerOut, eosLogit};
}

// The voice goes in first, then the text. Either the snapshot restores the voice slots directly,
// or cond_step runs once per prompt row, reading row r at offset r × embeddingDim: promptLength 3
// feeds offsets 0, d and 2d for d = embeddingDim. The prompt may hold more values than
// promptLength rows use; the extra values are never fed.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
    constexpr int64_t dim = PocketTtsConstants::embeddingDim;
    const auto layers = static_cast<int64_t>(layerKeys.cacheKeys.size());
    // Every row is checked before the first model call, so bad input costs no prediction.
    if (!voiceData.cacheSnapshot) {
        const int64_t rows = voiceData.promptLength;
        if (rows < 0 || rows > static_cast<int64_t>(voiceData.audioPrompt.size()) / dim) {
            throw PocketTTSError::processingFailed("voice prompt of " + std::to_string(voiceData.audioPrompt.size()) +
                                                   " values does not hold " + std::to_string(rows) + " rows of " +
                                                   std::to_string(dim));
        }
    }
    // Also checked inside prefillText; checking here makes bad text fail before the voice steps
    // run.
    checkTextEmbeddingRows(textEmbeddings);
    KVCacheState state = voiceData.cacheSnapshot ? kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers)
                                                 : emptyKVCacheState(layers);
    if (!voiceData.cacheSnapshot) {
        for (int64_t r = 0; r < voiceData.promptLength; ++r) {
            runCondStep(createConditioningToken(voiceData.audioPrompt, r * dim, dim), state, model, layerKeys);
        }
    }
    prefillText(textEmbeddings, state, model, layerKeys);
    // Logs layer 0's position after the voice and the text.
    if (!state.positions.empty()) logger().info("KV cache prefilled to position " + describeFirstPosition(state));
    return state;
}

// Checks every row first, then runs one cond_step per row on its first embeddingDim values, so
// longer rows are cut.
void PocketTtsSynthesizer::prefillText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
    checkTextEmbeddingRows(textEmbeddings);
    for (const auto& row : textEmbeddings) {
        runCondStep(createConditioningToken(row, 0, PocketTtsConstants::embeddingDim), state, model, layerKeys);
    }
}

// Reads layer 0's position; a state with no layers reads as "0".
std::string PocketTtsSynthesizer::describeFirstPosition(const KVCacheState& state) {
    if (state.positions.empty()) return "0";
    const auto position = pocket_tts::readLeadingFloats(state.positions.front(), 1, "cond_step position output");
    return describePosition(position.front());
}

// Rows longer than embeddingDim pass; the first shorter row throws and is named in the error.
void PocketTtsSynthesizer::checkTextEmbeddingRows(const std::vector<std::vector<float>>& textEmbeddings) {
    constexpr int64_t dim = PocketTtsConstants::embeddingDim;
    for (size_t r = 0; r < textEmbeddings.size(); ++r) {
        if (static_cast<int64_t>(textEmbeddings[r].size()) < dim) {
            throw PocketTTSError::processingFailed("text embedding row " + std::to_string(r) + " has " +
                                                   std::to_string(textEmbeddings[r].size()) + " values, expected " +
                                                   std::to_string(dim));
        }
    }
}

}  // namespace tessaro
