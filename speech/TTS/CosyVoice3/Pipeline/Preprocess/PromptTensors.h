#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class SafetensorsFile;

// The voice prompt's tensors as a voice file and a parity fixture both store them. Private to
// this folder.
struct PromptTensors {
    std::vector<int32_t> promptSpeechIds;
    std::vector<float> promptMel;
    int64_t promptMelFrames = 0;
    std::vector<float> spkEmbedding;
};

// Reads and checks "llm_prompt_speech_ids" [1, N] (I32 or I64), "prompt_mel" [1, frames, 80] F32
// and "spk_embedding" [1, 192] F32, in that order; CosyVoice3Error::invalidFixture for a wrong
// shape or type, or for a tensor whose bytes are not exactly those its shape declares.
PromptTensors readPromptTensors(const SafetensorsFile& file);

// invalidFixture when the tensor's bytes are not exactly those its shape declares.
void requireDeclaredBytes(const SafetensorsFile& file, const std::string& name);

}  // namespace tessaro
