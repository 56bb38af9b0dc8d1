#pragma once

#include <cstdint>
#include <optional>

#include "platform/ml/MultiArray.h"

namespace platform::ml {
class FeatureProvider;
}

namespace tessaro {

// The prediction network's recurrent state that one utterance carries from window to window.
// Copies share the two state arrays, which each decoder step rewrites in place, so a state serves
// one decoding call at a time.
struct TdtDecoderState {
    platform::ml::MultiArray hiddenState;  // float32 [layers, 1, 640], 64-byte aligned, padded rows
    platform::ml::MultiArray cellState;    // same layout
    std::optional<int> lastToken;          // last token emitted for this utterance
    std::optional<platform::ml::MultiArray> predictorOutput;  // decoder output for lastToken (or the priming blank)
    std::optional<int> timeJump;           // frames the previous window ran past its end (negative: stopped short)

    // Zero-filled states of the given layer count. Throws the aligned allocator's error when the
    // arrays cannot be made (the first one is released again).
    explicit TdtDecoderState(int64_t decoderLayers);

    // The same as the constructor, for callers with a fixed layer count (one per chunk or
    // utterance). An allocation failure is thrown, never fatal: the transcription fails and the
    // process lives.
    static TdtDecoderState make(int64_t decoderLayers);

    // Back to a fresh state: the same arrays, zeroed; no last token, predictor output or jump.
    void reset();

    // Takes "h_out" and "c_out" of a decoder output as the new states, each only when present as
    // a multi-array.
    void update(const platform::ml::FeatureProvider& output);
};

}  // namespace tessaro
