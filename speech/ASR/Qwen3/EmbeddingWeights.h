#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform::system {
class MappedFile;
}

namespace tessaro {

// The token-embedding table "qwen3_asr_embeddings.bin": a header of two little-endian unsigned
// 32-bit sizes (151936, 1024), then the rows as half floats. The object keeps a private read-only
// snapshot of the file, so changes to the file afterwards do not reach it; a row is widened to
// 32-bit floats when asked for.
class EmbeddingWeights {
public:
    // Checks, in order: at least 8 bytes (invalidVocabulary), the vocabulary size, the hidden
    // size, the exact length (generationFailed). A read failure, or a path that is no regular
    // file, passes the platform's error on.
    explicit EmbeddingWeights(const std::filesystem::path& contentsOf);
    ~EmbeddingWeights();
    EmbeddingWeights(const EmbeddingWeights&) = delete;
    EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

    int64_t vocabSize() const { return vocabSize_; }
    int64_t hiddenSize() const { return hiddenSize_; }

    // hiddenSize floats; zeros for an id below 0 or at least vocabSize.
    std::vector<float> embedding(int64_t tokenId) const;
    // One row per id, in order.
    std::vector<std::vector<float>> embeddings(const std::vector<int32_t>& tokenIds) const;
    // Writes the row of the id (or zeros) into hiddenSize caller floats.
    void fillEmbedding(int64_t tokenId, float* destination) const;

private:
    std::unique_ptr<platform::system::MappedFile> file_;
    int64_t vocabSize_ = 0;
    int64_t hiddenSize_ = 0;
};

}  // namespace tessaro
