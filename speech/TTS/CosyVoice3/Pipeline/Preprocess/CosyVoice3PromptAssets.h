#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro {

// One stored voice: the prompt recording's transcript, speech tokens, mel frames and speaker
// embedding.
struct CosyVoice3PromptAssets {
    std::string promptText;
    std::vector<int32_t> promptSpeechIds;
    // promptMelFrames x 80 values, frame-major.
    std::vector<float> promptMel;
    int64_t promptMelFrames = 0;
    // 192 values.
    std::vector<float> spkEmbedding;

    // Reads the voice's tensor file ("<id>.safetensors") and its sidecar ("<id>.json", member
    // "prompt_text") beside it, tensors first. Throws CosyVoice3Error (invalidFixture for a bad
    // tensor or sidecar, invalidSafetensors from the reader) or a file-system error. Nothing is
    // cached: every call reads both files.
    static CosyVoice3PromptAssets load(const std::filesystem::path& from);
};

}  // namespace tessaro
