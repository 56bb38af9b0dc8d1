/*
 * Loads a token embedding table of half floats behind an 8-byte header and serves its rows as
 * floats. The constructor checks the header's two little-endian counts against the Qwen3
 * configuration and the file length against them, then keeps a private mapped copy. fillEmbedding
 * converts one row into a caller's buffer, and embedding and embeddings build on it one id at a
 * time.
 */
#include "speech/ASR/Qwen3/EmbeddingWeights.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/foundation/FileContents.h"
#include "platform/ml/Float16.h"
#include "platform/system/MappedFile.h"
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"

namespace tessaro {

namespace {

constexpr size_t embeddingHeaderBytes = 8;

// Assembles the value byte by byte so the result does not depend on the host's byte order.
uint32_t readLittleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& contentsOf) {
    platform::foundation::RegularFile file = platform::foundation::RegularFile::open(contentsOf);
    const uintmax_t sizeBytes = file.sizeBytes();
    // A file too short for the header is reported as an invalid vocabulary, while the later
    // mismatches are reported as generation failures.
    if (sizeBytes < embeddingHeaderBytes) throw Qwen3AsrError::invalidVocabulary();
    unsigned char header[embeddingHeaderBytes];
    file.readAt(0, header, sizeof header);
    const uint32_t vocab = readLittleEndian32(header);
    const uint32_t hidden = readLittleEndian32(header + 4);
    if (vocab != Qwen3AsrConfig::vocabSize) {
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocab) + " != config " +
                                              std::to_string(Qwen3AsrConfig::vocabSize));
    }
    if (hidden != Qwen3AsrConfig::hiddenSize) {
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hidden) + " != config " +
                                              std::to_string(Qwen3AsrConfig::hiddenSize));
    }
    // Two bytes per half float: the header plus vocab rows of hidden values each. Widening vocab
    // first keeps the product from wrapping in 32 bits, and an exact match keeps every row read
    // later inside the file.
    const uintmax_t expected = embeddingHeaderBytes + static_cast<uintmax_t>(vocab) * hidden * 2;
    if (sizeBytes != expected) {
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(expected) +
                                              ", got " + std::to_string(sizeBytes));
    }
    // A private copy: a table replaced or cut short on disk while loaded must not take the
    // recognizer down with it, as reading a shared mapping past a shrunken end would.
    file_ = std::make_unique<platform::system::MappedFile>(platform::system::MappedFile::snapshot(file));
    vocabSize_ = vocab;
    hiddenSize_ = hidden;
}

EmbeddingWeights::~EmbeddingWeights() = default;

void EmbeddingWeights::fillEmbedding(int64_t tokenId, float* destination) const {
    const size_t width = static_cast<size_t>(hiddenSize_);
    // An id outside [0, vocabSize) yields an all-zero row instead of an error, including negative
    // ids passed through embeddings.
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination, width, 0.0f);
        return;
    }
    // For id 3 and a width of 4, the row starts at byte 8 + 3 * 4 * 2 = 32.
    const auto* row = static_cast<const unsigned char*>(file_->data()) + embeddingHeaderBytes +
                      static_cast<size_t>(tokenId) * width * 2;
    // The mapping is page aligned and rows start at even offsets, so half floats can be read in place.
    platform::ml::convertFloat16ToFloat(reinterpret_cast<const platform::ml::Float16*>(row), destination, width);
}

std::vector<float> EmbeddingWeights::embedding(int64_t tokenId) const {
    std::vector<float> row(static_cast<size_t>(hiddenSize_));
    fillEmbedding(tokenId, row.data());
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(const std::vector<int32_t>& tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (const int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

}  // namespace tessaro
