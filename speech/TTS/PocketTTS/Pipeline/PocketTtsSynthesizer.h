#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/AsyncStream.h"
#include "platform/concurrency/TaskLocal.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

class AppLogger;
class PocketTtsModelStore;
class PocketTtsSession;
class SentencePieceTokenizer;
struct PocketTtsConstantsBundle;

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
    // The text embedding rows (1024 values each) through the conditioning step, one step per row,
    // all rows checked before the first step.
    static void prefillText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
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

    // ---- Chunk generation

    // The models and output keys a generation runs with: handles shared with the store.
    struct GenerationModels {
        platform::ml::Model condStep;
        platform::ml::Model flowlmStep;
        platform::ml::Model flowDecoder;
        platform::ml::Model mimiDecoder;
        PocketTtsLayerKeys condLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
    };

    // What one generation carries from frame to frame, chunk to chunk (and, in a session, from
    // utterance to utterance).
    struct GenerationState {
        MimiState mimiState;
        SeededRNG rng;
        platform::ml::MultiArray bosEmb;  // [32]
        float temperature = 0;
    };

    // Takes each frame's 1920 samples and its step within the chunk.
    using FrameSink = std::function<void(std::vector<float> samples, int64_t step)>;

    // One row of 1024 values of the constants' text embedding table per token id; an id outside
    // the table is clamped to it with a warning. processingFailed for a table without rows.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int64_t>& tokenIds,
                                                       const PocketTtsConstantsBundle& constants);
    // The most frames a chunk may make: (words + 2) x 12.5, truncated, words being the non-empty
    // pieces between spaces.
    static int64_t estimateMaxFrames(std::string_view text);
    // [1, 1, 32] of quiet NaNs: the sequence of a chunk's first step.
    static platform::ml::MultiArray createNaNSequence();
    // [1, 1, 32] of the latent's first 32 values; processingFailed for a shorter latent.
    static platform::ml::MultiArray createSequenceFromLatent(std::span<const float> latent);
    // [32] of the bos embedding's 32 values; processingFailed for another count.
    static platform::ml::MultiArray createBosEmbedding(std::span<const float> bosEmbedding);

    // The frame loop of one chunk over its prefilled cache (advanced in place): one flow-LM step,
    // flow decoding and Mimi decoding per frame, frames handed to `deliver` as they are decoded,
    // until framesAfterDetection frames counted from the first step whose end-of-speech logit is
    // above the threshold, or frameCap frames. The calling task's cancellation is checked before
    // every step: false when the loop stopped there. eosLogLabel begins the end-of-speech log line.
    static bool generateChunkFrames(KVCacheState& cache, const GenerationModels& models, GenerationState& state,
                                    int64_t frameCap, int64_t framesAfterDetection, std::string_view eosLogLabel,
                                    const FrameSink& deliver);

    // ---- One-shot and streaming synthesis, through the bound model store

    // Frames in generation order, buffered without limit; it ends normally after the last chunk
    // (or once generation was cancelled) and with the error of a failed step otherwise.
    using FrameStream = platform::concurrency::AsyncStream<AudioFrame>;

    // Checks the store (constants, then, after chunking the text, the four models, their keys and
    // the language folder, each missing one a modelNotFound), prepares the Mimi state, the bos
    // embedding and the generator (seeded with `seed`, else with a fresh secure random seed), and
    // returns the stream at once; a task of its own generates the frames. Stopping the stream's
    // consumer (dropping it, or cancelling the reading task) cancels that task. processingFailed
    // when no store is bound.
    static FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                           float temperature, std::optional<uint64_t> seed);
    // The same with the store's voice of that name.
    static FrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                           std::optional<uint64_t> seed);
    // Every frame of the stream joined, optionally through the 80 Hz rumble filter and the 6 kHz
    // -3 dB shelf, and as WAV data; eosStep stays absent. Throws what stopped the stream, and
    // CancellationError when the calling task is cancelled.
    static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<uint64_t> seed, bool deEss);
    static SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                                      std::optional<uint64_t> seed, bool deEss);
    // One-shot de-essing, in place: the 80 Hz rumble filter, then, from 3 samples on, the 6 kHz
    // high shelf of -3 dB.
    static void applyDeEssing(std::vector<float>& samples);

    // ---- Sessions

    // A started session over the bound store, for the voice (prefilled once, here), the
    // temperature and the seed (absent: a fresh secure random one). Checks the store as
    // synthesizeStreaming does, without chunking; nothing is left running when it throws.
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::optional<uint64_t> seed);

    // ---- The model store of the calling task

    // The store the pipeline reads, bound per task; null unless an enclosing withModelStore bound one.
    struct Context {
        static const platform::concurrency::TaskLocal<std::shared_ptr<PocketTtsModelStore>>& modelStore();
    };

    // Runs the operation with the store bound for it and for every task it starts (a generating
    // thread included); its result or error is passed on, and the earlier binding comes back when
    // it ends, however it ends.
    template <class Operation>
    static decltype(auto) withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
        return Context::modelStore().withValue(std::move(store), std::forward<Operation>(operation));
    }

    PocketTtsSynthesizer() = delete;

private:
    // The pipeline's logger, category "PocketTtsSynthesizer".
    static const AppLogger& logger();
    class StreamingGenerator;

    // What a generation takes from the store besides its constants.
    struct StoreModels {
        GenerationModels models;
        std::filesystem::path languageRoot;
    };
    // The four models, their keys and the language folder, in that order of checking, each
    // missing one a modelNotFound.
    static StoreModels requireGenerationModels(PocketTtsModelStore& store);
    // The given seed, else one from the system's secure random source.
    static uint64_t resolveSeed(std::optional<uint64_t> seed);
    static FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator);

    // The bound store; processingFailed when there is none.
    static std::shared_ptr<PocketTtsModelStore> requireModelStore();
    static void checkTextEmbeddingRows(const std::vector<std::vector<float>>& textEmbeddings);
    // The first layer's position as the log shows it: a whole number when it is one.
    static std::string describeFirstPosition(const KVCacheState& state);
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
