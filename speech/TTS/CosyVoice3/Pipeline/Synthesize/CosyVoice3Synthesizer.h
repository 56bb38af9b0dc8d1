#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Models.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3FrontendFixture.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3SpeechEmbeddings.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Types.h"

namespace tessaro {

// Runs the engine's four models on one prepared request: the LLM prefill, the decode loop (one
// speech token per step, with the key/value cache rotating through three caller-owned pairs),
// Flow and the HiFT vocoder. Knows nothing of text. Safe to call from several threads: all
// working state belongs to the call, and the two flags only ever move one way.
class CosyVoice3Synthesizer {
public:
    CosyVoice3Synthesizer(CosyVoice3Models models, std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings);

    // Throws CosyVoice3Error (sequenceTooLong, prefillTooLong, predictionFailed, invalidShape for
    // a request whose speaker embedding, prefill rows or prompt mel are shorter than its counts
    // say), the embedding table's errors and the model runtime's errors.
    CosyVoice3SynthesisResult synthesize(const CosyVoice3FrontendFixture& fixture, const CosyVoice3ParityOptions& options);

    // False for good once the decode model refused output backings.
    bool usesOutputBackings() const { return useOutputBackings_.load(); }

private:
    struct KvPair {
        platform::ml::MultiArray k;
        platform::ml::MultiArray v;
    };
    struct Prefill {
        platform::ml::MultiArray logits;
        KvPair cache;
    };
    struct FlowOutput {
        platform::ml::MultiArray mel;
        int64_t numPromptMel;
    };
    struct DecodeBuffers;

    Prefill runPrefill(const CosyVoice3FrontendFixture& fixture) const;
    void runDecodeStep(DecodeBuffers& buffers, int32_t token, int64_t curLen, const KvPair& input, KvPair& output);
    FlowOutput runFlow(std::span<const int32_t> promptSpeechIds, std::span<const int32_t> decodedTokens,
                       std::span<const float> promptMel, int64_t promptMelFrames, std::span<const float> spkEmbedding) const;
    std::vector<float> runHiFT(const platform::ml::MultiArray& fullMel, int64_t newMelStart, int64_t newMelFrames) const;

    AppLogger logger_;
    CosyVoice3Models models_;
    std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings_;
    std::atomic<bool> useOutputBackings_{true};
    std::atomic<bool> loggedFastPath_{false};
};

namespace cosyvoice3 {
// Element i is logits[0, tPre - 1, i], read through the strides.
std::vector<float> sliceLastStepLogits(const platform::ml::MultiArray& logits, int64_t tPre, int64_t vocab);
// Copies the speech vocabulary's logits from an array whose last axis is the vocabulary.
// Throws predictionFailed when the array is not float32 or too small to hold them.
void readLogits(const platform::ml::MultiArray& from, std::span<float> into);
// Copies one cache output into a caller array. Throws predictionFailed on an element type or
// count mismatch.
void copyKvOutput(const platform::ml::MultiArray& source, platform::ml::MultiArray& into, const char* name);
}  // namespace cosyvoice3

}  // namespace tessaro
