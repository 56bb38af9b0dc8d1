#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"

namespace tessaro {

// A SentencePiece unigram tokenizer: the highest-scoring segmentation of the marked text (Viterbi
// over Unicode scalars), one piece per character where none exists. Immutable after
// construction; encode may run on any number of threads at once.
class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const uint8_t> modelData);

    // The ids of the text; characters no piece covers are dropped by the fallback.
    std::vector<int64_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    // Keyed by the canonical (NFC) form of the text; the later of two equal texts wins.
    const std::unordered_map<std::string, int64_t>& pieceToId() const noexcept { return pieceToId_; }
    // In Unicode scalars; 0 without pieces.
    int64_t maxPieceLength() const noexcept { return maxPieceLength_; }

private:
    std::vector<int64_t> viterbiDecode(const std::u32string& scalars) const;
    std::vector<int64_t> fallbackEncode(const std::u32string& scalars) const;
    const int64_t* findPiece(const char32_t* scalars, size_t count) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int64_t> pieceToId_;
    int64_t maxPieceLength_ = 0;
};

}  // namespace tessaro
