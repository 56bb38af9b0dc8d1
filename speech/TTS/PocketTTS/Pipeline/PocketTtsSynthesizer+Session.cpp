/*
 * Prepares a long-lived synthesis session for one voice. It loads the model store's constants and
 * generation models, builds a fresh Mimi state and BOS embedding, and fixes a seed. It prefills
 * the KV cache with the voice alone, passing no text embeddings. It then moves all of these into a
 * PocketTtsSession and starts it before handing it back.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"

namespace tessaro {

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData,
                                                                    float temperature,
                                                                    std::optional<uint64_t> seed) {
    const auto store = requireModelStore();
    auto constants = store->constants();
    auto loaded = requireGenerationModels(*store);
    auto mimiState = loadMimiInitialState(loaded.languageRoot, loaded.models.mimiKeys);
    auto bosEmb = createBosEmbedding(constants->bosEmbedding);
    // A given seed is kept as-is; without one, resolveSeed draws a random one.
    const uint64_t sessionSeed = resolveSeed(seed);
    // The voice alone: its snapshot, or its prompt rows through the conditioning step.
    auto voiceKVSnapshot = prefillKVCache(voiceData, {}, loaded.models.condStep, loaded.models.condLayerKeys);
    logger().info("Session voice prefill at position " + describeFirstPosition(voiceKVSnapshot));
    auto session = std::make_shared<PocketTtsSession>(std::move(voiceKVSnapshot), std::move(mimiState),
                                                      std::move(constants), std::move(loaded.models),
                                                      std::move(bosEmb), temperature, sessionSeed);
    session->start();
    return session;
}

}  // namespace tessaro
