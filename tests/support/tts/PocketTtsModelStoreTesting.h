#pragma once

#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"

namespace tessaro {

// Reaches into a store for tests of what its readers do when a piece is missing.
struct PocketTtsModelStoreTesting {
    enum class Piece {
        constants,
        condStep,
        flowlmStep,
        flowDecoder,
        mimiDecoder,
        condLayerKeys,
        flowlmLayerKeys,
        mimiDecoderKeys,
        languageRoot,
    };

    // Forgets the piece, as if the store had never held it.
    static void forget(PocketTtsModelStore& store, Piece piece);
};

}  // namespace tessaro
