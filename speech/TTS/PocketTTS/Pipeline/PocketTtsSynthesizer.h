#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

class AppLogger;
class SentencePieceTokenizer;

// The PocketTTS pipeline: static functions without state.
class PocketTtsSynthesizer {
public:
    // One generated frame of a stream.
    struct AudioFrame {
        std::vector<float> samples;  // 24000 Hz mono, as the Mimi decoder returned it
        int64_t frameIndex = 0;      // generation step within its chunk, restarting at 0 per chunk
        int64_t chunkIndex = 0;
        int64_t chunkCount = 0;
        std::optional<int64_t> utteranceIndex;  // set in sessions only
    };

    // One finished one-shot synthesis.
    struct SynthesisResult {
        std::vector<uint8_t> audio;  // WAV data of `samples` at 24000 Hz
        std::vector<float> samples;
        int64_t frameCount = 0;
        std::optional<int64_t> eosStep;
    };

    // A chunk ready to speak and the frames to generate after end of speech.
    struct NormalizedText {
        std::string text;
        int64_t framesAfterEos = 0;
        bool operator==(const NormalizedText&) const = default;
    };

    // The transformer's attention key-value cache, kept outside the step models. Entry i of both
    // lists is layer i. The arrays are shared handles: copying a state shares them, a step replaces
    // them by the model's output arrays (never writing into them), and only cloneKVCacheState
    // makes storage of its own.
    struct KVCacheState {
        std::vector<platform::ml::MultiArray> caches;     // [2, 1, 512, 16, 64]; plane 0 keys, plane 1 values
        std::vector<platform::ml::MultiArray> positions;  // [1]: positions filled, the next one written
    };

    // What one flow-LM step gives for the next frame.
    struct FlowLMStepResult {
        platform::ml::MultiArray transformerOut;  // [1, 1, 1024], the model's own output array
        float eosLogit = 0;
    };

    // The Mimi decoder's streaming state, keyed by the name of the decoder input that takes it;
    // shared handles like KVCacheState's.
    struct MimiState {
        std::map<std::string, platform::ml::MultiArray> tensors;
    };

    // Key-value cache. The states below are 32-bit float; steps throw PocketTTSError::processingFailed
    // for a missing output and pass platform errors on. After a failed step the state is half
    // replaced and must be dropped.
    static KVCacheState emptyKVCacheState(int64_t layers);
    // The snapshot's rows in both planes and its offsets as positions; the layer count and the
    // snapshot's length are checked before any array is made.
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers);
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    // [1, 1, dim] of from[offset ..< offset + dim]; processingFailed when that lies outside `from`.
    static platform::ml::MultiArray createConditioningToken(std::span<const float> from, int64_t offset, int64_t dim);
    static void runCondStep(const platform::ml::MultiArray& conditioning, KVCacheState& state,
                            const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
    // sequence [1, 1, 32] (NaN for a chunk's first frame), bosEmb [32].
    static FlowLMStepResult runFlowLMStep(const platform::ml::MultiArray& sequence,
                                          const platform::ml::MultiArray& bosEmb, KVCacheState& state,
                                          const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
    // A fresh cache holding the voice (its snapshot, or its prompt rows through the conditioning
    // step) and then the text embedding rows (1024 values each), one step per row.
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);

    // The frame's 32-value latent: Gaussian noise scaled by sqrt(temperature), moved by numSteps
    // Euler steps of the flow decoder's velocity. rng advances by at least 64 outputs.
    // processingFailed for a negative step count or temperature and for short or missing outputs.
    static std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, int64_t numSteps,
                                         float temperature, const platform::ml::Model& model, SeededRNG& rng);

    // The initial decoder state from languageFolder/"constants_bin"/"mimi_init_state"/<input>.bin
    // (raw little-endian floats); an input whose file is missing or of the wrong size starts at
    // zeros, the latter with a warning.
    static MimiState loadMimiInitialState(const std::filesystem::path& languageFolder,
                                          const PocketTtsMimiKeys& mimiKeys);
    // 1920 samples from the first 32 values of the latent; the state's mapped tensors are replaced
    // by the decoder's outputs.
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                             const platform::ml::Model& model, const PocketTtsMimiKeys& mimiKeys);

    // Cuts the text into chunks of at most maxTokens tokens, keeping sentences whole where they
    // fit and never splitting a word; never empty (an empty text gives one empty chunk).
    static std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                              int64_t maxTokens);
    // Tidies white space and trailing clause marks, capitalizes, ends with a sentence mark; short
    // texts get 8 leading spaces and a longer tail.
    static NormalizedText normalizeText(std::string_view text);

    PocketTtsSynthesizer() = delete;

private:
    // The pipeline's logger, category "PocketTtsSynthesizer".
    static const AppLogger& logger();
    static std::vector<float> runFlowDecoderStep(const platform::ml::MultiArray& transformerOut,
                                                 std::span<const float> latent, float s, float t,
                                                 const platform::ml::Model& model);
    // The first dim values of the array as a new [1, dim] 32-bit float array.
    static platform::ml::MultiArray reshapeToFlat(const platform::ml::MultiArray& array, int64_t dim);

    static std::vector<std::string> splitSentences(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                           const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(const std::string& clause,
                                                          const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
};

}  // namespace tessaro
