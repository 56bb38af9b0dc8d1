/*
 * Provides the per-chunk generation loop and the arrays it feeds. Token ids become rows of the
 * text embedding table. Each step runs the flow-LM on the previous latent (an all-NaN sequence at
 * the start), decodes a new latent through the flow decoder and turns it into audio with the Mimi
 * decoder. The KV cache and the GenerationState are advanced in place, so calls on the same state
 * must follow one another. The file also reads the model store from a task-local slot and gathers
 * the generation models from it.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "platform/concurrency/TaskContext.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

using platform::ml::MultiArray;

constexpr int64_t kGenerationLatentDim = PocketTtsConstants::latentDim;

// The quiet NaN the flow-LM model reads as "no latent yet".
constexpr float kQuietNaN = std::bit_cast<float>(0x7FC00000u);

}  // namespace

// Each id selects one row of embeddingDim values from the flat table. Ids outside [0, rows) are
// clamped and logged: with 10 rows, id -3 reads row 0 and id 12 reads row 9. Trailing table values
// that do not fill a whole row are dropped by the integer division.
std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int64_t>& tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
    // Returns before the table is checked, so an empty table fails only when there are ids to
    // embed.
    if (tokenIds.empty()) return {};
    constexpr int64_t dim = PocketTtsConstants::embeddingDim;
    const auto& table = constants.textEmbedTable;
    const auto rows = static_cast<int64_t>(table.size()) / dim;
    // No row to clamp to: every id would be out of range.
    if (rows == 0) throw PocketTTSError::processingFailed("text embedding table has no rows");
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(tokenIds.size());
    for (const int64_t id : tokenIds) {
        int64_t row = id;
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            row = std::clamp<int64_t>(id, 0, rows - 1);
        }
        const auto begin = table.begin() + row * dim;
        embeddings.emplace_back(begin, begin + dim);
    }
    return embeddings;
}

// The input of every chunk's first step: all latentDim values are the quiet NaN.
MultiArray PocketTtsSynthesizer::createNaNSequence() {
    MultiArray sequence({1, 1, kGenerationLatentDim}, platform::ml::MultiArrayDataType::float32);
    std::fill_n(sequence.data<float>(), kGenerationLatentDim, kQuietNaN);
    return sequence;
}

// Longer spans are cut to their first latentDim values; shorter ones throw.
MultiArray PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
    if (static_cast<int64_t>(latent.size()) < kGenerationLatentDim) {
        throw PocketTTSError::processingFailed("latent has " + std::to_string(latent.size()) + " values, expected " +
                                               std::to_string(kGenerationLatentDim));
    }
    return pocket_tts::makeFloatArray({1, 1, kGenerationLatentDim}, latent.first(kGenerationLatentDim));
}

// Unlike the latent, the BOS embedding must match latentDim exactly, and it becomes a 1-D array.
MultiArray PocketTtsSynthesizer::createBosEmbedding(std::span<const float> bosEmbedding) {
    if (static_cast<int64_t>(bosEmbedding.size()) != kGenerationLatentDim) {
        throw PocketTTSError::processingFailed("bos embedding has " + std::to_string(bosEmbedding.size()) +
                                               " values, expected " + std::to_string(kGenerationLatentDim));
    }
    return pocket_tts::makeFloatArray({kGenerationLatentDim}, bosEmbedding);
}

// Returns false only when cancellation is seen at the top of a step; reaching frameCap or the end
// of the tail after EOS returns true. With EOS first at step 40 and framesAfterDetection 3, frames
// 0 to 42 are delivered and the loop breaks at step 43. With framesAfterDetection 0, the EOS step
// itself yields no frame.
bool PocketTtsSynthesizer::generateChunkFrames(KVCacheState& cache, const GenerationModels& models,
                                               GenerationState& state, int64_t frameCap,
                                               int64_t framesAfterDetection, std::string_view eosLogLabel,
                                               const FrameSink& deliver) {
    MultiArray sequence = createNaNSequence();
    std::optional<int64_t> eosStep;
    for (int64_t step = 0; step < frameCap; ++step) {
        if (platform::concurrency::isCancelled()) return false;
        // Advances the cache by one position, even on the step that then breaks.
        auto flowLM = runFlowLMStep(sequence, state.bosEmb, cache, models.flowlmStep, models.flowlmLayerKeys);
        // Strictly above the threshold; a NaN logit never ends speech.
        if (!eosStep && flowLM.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            logger().info(std::string(eosLogLabel) + " EOS at step " + std::to_string(step));
        }
        // This step's transformer output is not used: the chunk already has its frames.
        if (eosStep && step >= *eosStep + framesAfterDetection) break;
        auto latent = flowDecode(flowLM.transformerOut, PocketTtsConstants::numLsdSteps, state.temperature,
                                 models.flowDecoder, state.rng);
        auto samples = runMimiDecoder(latent, state.mimiState, models.mimiDecoder, models.mimiKeys);
        // The sink runs on this task before the next step starts.
        deliver(std::move(samples), step);
        // The latent just decoded becomes the next step's input sequence.
        sequence = createSequenceFromLatent(latent);
    }
    return true;
}

const platform::concurrency::TaskLocal<std::shared_ptr<PocketTtsModelStore>>&
PocketTtsSynthesizer::Context::modelStore() {
    // A function-local static, so every caller reads the same task-local slot.
    static const platform::concurrency::TaskLocal<std::shared_ptr<PocketTtsModelStore>> value;
    return value;
}

// Throws when the current task context holds no store.
std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::requireModelStore() {
    auto store = Context::modelStore().get();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

// Groups the four models and three key sets into GenerationModels and pairs them with the store's
// repository directory.
PocketTtsSynthesizer::StoreModels PocketTtsSynthesizer::requireGenerationModels(PocketTtsModelStore& store) {
    // Read one by one, in the order the missing ones are reported.
    auto condStep = store.condStep();
    auto flowlmStep = store.flowlmStep();
    auto flowDecoder = store.flowDecoder();
    auto mimiDecoder = store.mimiDecoder();
    auto condLayerKeys = store.condLayerKeys();
    auto flowlmLayerKeys = store.flowlmLayerKeys();
    auto mimiKeys = store.mimiDecoderKeys();
    auto languageRoot = store.repoDir();
    return {{std::move(condStep), std::move(flowlmStep), std::move(flowDecoder), std::move(mimiDecoder),
             std::move(condLayerKeys), std::move(flowlmLayerKeys), std::move(mimiKeys)},
            std::move(languageRoot)};
}

}  // namespace tessaro
