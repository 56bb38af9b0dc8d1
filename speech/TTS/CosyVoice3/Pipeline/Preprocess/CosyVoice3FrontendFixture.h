#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tessaro {

// One synthesis request: the prefill rows and the voice prompt, as the manager builds it from
// text or as a parity fixture file stores it with reference values.
struct CosyVoice3FrontendFixture {
    // tPre x 896 values, row-major.
    std::vector<float> lmInputEmbeds;
    // Prefill rows, 1 to 256.
    int64_t tPre = 0;
    std::vector<int32_t> promptSpeechIds;
    // promptMelFrames x 80 values, frame-major.
    std::vector<float> promptMel;
    int64_t promptMelFrames = 0;
    // 192 values.
    std::vector<float> spkEmbedding;
    // Reference speech tokens to replay; empty when built from text.
    std::vector<int32_t> decodedTokens;
    // Reference values the synthesizer does not use.
    int32_t seed = 0;
    int64_t numPromptMel = 0;
    int64_t audioLengthSamples = 0;

    // Reads a fixture file (safetensors). Throws CosyVoice3Error (invalidFixture for a tensor of the
    // wrong shape or type or with fewer bytes than its shape declares, prefillTooLong for a tPre
    // of 0 or above 256, invalidSafetensors from the reader) or a file-system error.
    static CosyVoice3FrontendFixture load(const std::filesystem::path& from);
};

}  // namespace tessaro
