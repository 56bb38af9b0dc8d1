/*
 * Fills a fresh decoder cache with a speaker's context in one of two ways. prefill feeds the
 * embedding one position at a time through the decoder step: it passes the cache's front arrays in
 * and absorbs the returned ones, so each call advances the cache by one position. prefillFast
 * sends all positions to a separate prefill model in one prediction and seeds the cache from its
 * stacked outputs. makeUnconditional builds the encoder inputs for the second, unconditional pass.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.h"

#include <algorithm>
#include <string>

#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The product is taken in int64 so large dimensions cannot overflow. A context of 0 with an empty
// embedding passes; 110 positions of 768 need exactly 84480 floats.
void requireSpeakerEmbeddingSize(const std::vector<float>& embedding, int contextLength, int dModel,
                                 const std::string& stage) {
    const bool valid = contextLength >= 0 && dModel > 0 &&
                       static_cast<int64_t>(contextLength) * dModel == static_cast<int64_t>(embedding.size());
    if (!valid) {
        throw MagpieError::inferenceFailed(stage, "speaker embedding holds " + std::to_string(embedding.size()) +
                                                      " values, expected " + std::to_string(contextLength) + " x " +
                                                      std::to_string(dModel));
    }
}

// Copies rows × width floats starting at values into a [1, rows, width] float32 array; the caller
// guarantees that many floats exist.
MultiArray magpieFloatRows(const float* values, int rows, int width) {
    MultiArray array({1, rows, width}, MultiArrayDataType::float32);
    std::copy_n(values, static_cast<size_t>(rows) * static_cast<size_t>(width), array.data<float>());
    return array;
}

}  // namespace

MagpiePrefill::MagpiePrefill(platform::ml::Model decoderStep) : decoderStep_(std::move(decoderStep)) {}

void MagpiePrefill::prefill(const std::vector<float>& speakerEmbedding, int speakerContextLength, int dModel,
                            const MultiArray& encoderOutput, const MultiArray& encoderMask,
                            MagpieKvCache& cache) const {
    requireSpeakerEmbeddingSize(speakerEmbedding, speakerContextLength, dModel, "decoder_step");
    // Position t sends row t of the embedding, the floats from t × dModel onward. The cache's
    // position comes from the model's own position outputs, not from t.
    for (int t = 0; t < speakerContextLength; ++t) {
        DictionaryFeatureProvider features{
            {"audio_embed", magpieFloatRows(speakerEmbedding.data() + static_cast<size_t>(t) * dModel, 1, dModel)},
            {"encoder_output", encoderOutput},
            {"encoder_mask", encoderMask},
        };
        cache.addInputs(features);
        // This uses returned arrays rather than output backings, so the cache's useOutputBackings
        // flag plays no part here.
        cache.absorbOutputs(decoderStep_.prediction(features));
    }
    logger_.info("Prefill complete: position = " + std::to_string(cache.position()));
}

void MagpiePrefill::prefillFast(const platform::ml::Model& decoderPrefill, const std::vector<float>& speakerEmbedding,
                                int speakerContextLength, int dModel, const MultiArray& encoderOutput,
                                const MultiArray& encoderMask, MagpieKvCache& cache) const {
    requireSpeakerEmbeddingSize(speakerEmbedding, speakerContextLength, dModel, "decoder_prefill");
    const DictionaryFeatureProvider features{
        {"audio_embed", magpieFloatRows(speakerEmbedding.data(), speakerContextLength, dModel)},
        {"encoder_output", encoderOutput},
        {"encoder_mask", encoderMask},
    };
    // The position is set directly to the context length instead of being read from the model.
    cache.seedFromPrefillOutputs(decoderPrefill.prediction(features), speakerContextLength);
}

std::pair<MultiArray, MultiArray> MagpiePrefill::makeUnconditional(const std::vector<int64_t>& encoderOutputShape,
                                                                   int maxTextLen) {
    MultiArray encoderOutput(encoderOutputShape, MultiArrayDataType::float32);
    // Only the first mask element is set to 1; everything else in both arrays is left as
    // constructed.
    MultiArray encoderMask({1, maxTextLen}, MultiArrayDataType::float32);
    encoderMask.setValue(0, 1.0);
    return {std::move(encoderOutput), std::move(encoderMask)};
}

}  // namespace tessaro
