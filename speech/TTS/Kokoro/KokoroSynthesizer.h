#pragma once

#include "speech/Shared/AppLogger.h"

namespace platform::ml {
class Model;
}

namespace tessaro {

// The Kokoro synthesis engine: a namespace of static operations and the types they share.
struct KokoroSynthesizer {
    KokoroSynthesizer() = delete;

    // Category "KokoroSynthesizer" in the default subsystem.
    static const AppLogger& logger();

    // The number of input ids the model takes: the last entry of the declared shape of its
    // "input_ids" input, or 124 when there is no such multi-array input, its shape has fewer than
    // two entries or the last one is not a positive int. Never throws; any thread.
    static int inferTokenLength(const platform::ml::Model& model);
    // The width of the voice vector, read from "ref_s" the same way; 256 by default.
    static int refDim(const platform::ml::Model& model);

    class LexiconCache;
};

}  // namespace tessaro
