#pragma once

#include <cstdint>
#include <filesystem>

#include "speech/TTS/CosyVoice3/Shared/EmbeddingTable.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace platform::ml {
class MultiArray;
}

namespace tessaro {

// The float16 speech-token table ("speech_embedding" [numTokens, 896] F16): one token's row as
// 32-bit floats for the decode step's input. Rows are read from the file's mapping, which is
// kept open. Immutable, so any thread may copy rows, each into its own array.
class CosyVoice3SpeechEmbeddings {
public:
    // Throws CosyVoice3Error: embeddingTableMissing without the tensor, invalidShape for the wrong
    // dtype, rank or width, or fewer bytes than the shape declares; the reader's errors pass on.
    explicit CosyVoice3SpeechEmbeddings(const std::filesystem::path& url);

    int64_t numTokens() const { return table_.rows(); }
    int64_t embedDim() const { return table_.width(); }

    // A new float32 [1, 1, embedDim] array holding the token's row.
    platform::ml::MultiArray embedding(int32_t tokenId) const;
    // Writes the token's row to element i x (last stride) of the array, touching nothing else.
    // Throws invalidShape for an id outside the table, an array that is not float32 or one whose
    // last axis holds fewer than embedDim values.
    void copyEmbedding(int32_t tokenId, platform::ml::MultiArray& into) const;

private:
    SafetensorsFile file_;
    EmbeddingTable table_;
};

}  // namespace tessaro
