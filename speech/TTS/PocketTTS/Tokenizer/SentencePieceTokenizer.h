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
    // In Unicode scalars; 0 without pieces.
    int64_t maxPieceLength() const noexcept { return maxPieceLength_; }

private:
    static constexpr size_t noNode = static_cast<size_t>(-1);

    std::vector<int64_t> viterbiDecode(const std::u32string& scalars) const;
    std::vector<int64_t> fallbackEncode(const std::u32string& scalars) const;
    // The node reached from `node` along the scalars, or noNode.
    size_t walk(size_t node, std::u32string_view scalars) const;
    // The id of the piece whose composed text ends at the node, or -1.
    int64_t pieceAt(size_t node) const { return node == noNode ? -1 : nodePieceIds_[node]; }

    std::vector<SentencePieceProto::Piece> pieces_;
    // The pieces' composed texts as a prefix tree rooted at node 0, so that every piece starting at
    // one position is found in one step per scalar; a piece whose text repeats an earlier one's
    // replaces it.
    std::vector<int64_t> nodePieceIds_;
    std::unordered_map<uint64_t, size_t> children_;  // (node << 21 | scalar) -> child node
    int64_t maxPieceLength_ = 0;
};

}  // namespace tessaro
