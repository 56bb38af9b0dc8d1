/*
 * Clears one chosen member of a PocketTtsModelStore so that tests can watch the store's readers
 * deal with a piece that is missing.
 */
#include "tests/support/tts/PocketTtsModelStoreTesting.h"

#include <mutex>

namespace tessaro {

void PocketTtsModelStoreTesting::forget(PocketTtsModelStore& store, Piece piece) {
    // Resetting under the store's own mutex orders the reset with any store code that holds the
    // same lock.
    std::lock_guard lock(store.mutex_);
    // Each Piece value resets exactly one member, and a value outside the enum resets nothing.
    switch (piece) {
        case Piece::constants: store.constantsBundle_.reset(); break;
        case Piece::condStep: store.condStepModel_.reset(); break;
        case Piece::flowlmStep: store.flowlmStepModel_.reset(); break;
        case Piece::flowDecoder: store.flowDecoderModel_.reset(); break;
        case Piece::mimiDecoder: store.mimiDecoderModel_.reset(); break;
        case Piece::condLayerKeys: store.condLayerKeys_.reset(); break;
        case Piece::flowlmLayerKeys: store.flowlmLayerKeys_.reset(); break;
        case Piece::mimiDecoderKeys: store.mimiDecoderKeysCache_.reset(); break;
        case Piece::languageRoot: store.languageRootDirectory_.reset(); break;
    }
}

}  // namespace tessaro
