#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaro {

// What a caller asks of one synthesis.
struct CosyVoice3SynthesisOptions {
    // Cap on generated speech tokens per piece; absent or below 1 means the whole budget left by
    // the prompt, larger values are cut to it.
    std::optional<int64_t> maxNewTokens;
    // Sampler seed; 0 stands for the sampler's fixed seed. Every piece of a chunked text uses it.
    uint64_t seed = 0;
    // True: the text is spoken as one piece whatever its length.
    bool disableAutoChunking = false;
};

// The options of a run from a parity fixture.
struct CosyVoice3ParityOptions {
    std::optional<int64_t> maxNewTokens;
    uint64_t seed = 0;
    // True: the sampler first returns the fixture's decoded tokens, in order.
    bool replayDecodedTokens = false;
};

struct CosyVoice3SynthesisResult {
    // Mono 24 kHz audio of the new speech only (the voice prompt's audio is not in it).
    std::vector<float> samples;
    int64_t sampleRate = 24000;
    // Summed over the pieces of a chunked text.
    int64_t generatedTokenCount = 0;
    // The generated speech tokens in order, joined over pieces, stop tokens left out.
    std::vector<int32_t> decodedTokens;
    // True when every piece ended on a stop token; false when a token budget ran out.
    bool finishedOnEos = false;
};

}  // namespace tessaro
