#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextEmbeddings.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"

namespace tessaro {

// Turns the voice prompt's transcript and the text to speak into the LLM's prefill rows.
// Immutable; any thread may call it.
class CosyVoice3TextFrontend {
public:
    // The special token that ends the prompt; one of the two texts must hold it.
    static constexpr int32_t endOfPromptTokenId = 151646;

    struct Assembled {
        // float32 [1, tPre, 896]: one embedding row per prefill position.
        platform::ml::MultiArray lmInputEmbeds;
        // Text tokens + 2 + prompt speech tokens.
        int64_t tPre = 0;
        // The prompt text's ids followed by the text to speak's ids.
        std::vector<int32_t> textTokenIds;
    };

    CosyVoice3TextFrontend(Qwen2BpeTokenizer tokenizer, CosyVoice3TextEmbeddings embeddings);

    // Throws CosyVoice3Error::invalidShape when neither text holds "<|endofprompt|>" or the rows
    // exceed the prefill length of 256; the embedding tables' errors pass on.
    Assembled assemble(std::string_view promptText, std::string_view ttsText,
                       const std::vector<int32_t>& promptSpeechIds) const;

    const Qwen2BpeTokenizer& tokenizer() const { return tokenizer_; }
    const CosyVoice3TextEmbeddings& embeddings() const { return embeddings_; }

private:
    Qwen2BpeTokenizer tokenizer_;
    CosyVoice3TextEmbeddings embeddings_;
};

}  // namespace tessaro
