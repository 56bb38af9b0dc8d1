#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "speech/TTS/CosyVoice3/Shared/EmbeddingTable.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace platform::ml {
class MultiArray;
}

namespace tessaro {

// The runtime tables ("embeddings-runtime-fp32.safetensors": "text_embedding" [textVocab, 896]
// and "speech_embedding" [speechVocab, 896], both F32) that make the LLM's prefill input. Rows
// are read from the file's mapping, which is kept open. Immutable, so any thread may assemble.
class CosyVoice3TextEmbeddings {
public:
    // Throws CosyVoice3Error: embeddingTableMissing for a missing table, invalidShape for a table
    // of the wrong dtype or rank, different or wrong widths, or fewer bytes than its shape
    // declares; the reader's errors pass on.
    explicit CosyVoice3TextEmbeddings(const std::filesystem::path& url);

    int64_t textVocab() const { return text_.rows(); }
    int64_t speechVocab() const { return speech_.rows(); }
    int64_t embedDim() const { return text_.width(); }

    // A new float32 [1, tPre, embedDim] array and tPre = text ids + 2 + prompt ids. Rows: the
    // speech row of sos, the text rows, the speech row of taskId, the prompt's speech rows.
    // Throws invalidShape for the first id outside its table; the tPre limit is the caller's.
    std::pair<platform::ml::MultiArray, int64_t> assembleLmInput(const std::vector<int32_t>& textTokenIds,
                                                                 const std::vector<int32_t>& promptSpeechIds,
                                                                 int32_t sos, int32_t taskId) const;

private:
    SafetensorsFile file_;
    EmbeddingTable text_;
    EmbeddingTable speech_;
};

}  // namespace tessaro
