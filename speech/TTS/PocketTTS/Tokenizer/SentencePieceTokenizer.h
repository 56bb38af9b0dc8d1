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
    // The longest vocabulary entry a model may hold, in code points, and the most combining marks
    // in a row its decomposed form may hold. Real models hold entries of a few dozen characters
    // and runs of a few marks; no written language stacks 30 on one letter. The bounds keep
    // encoding linear in the text whatever the model holds.
    static constexpr int64_t pieceLengthLimit = 512;
    static constexpr int64_t pieceMarkRunLimit = 30;

    // Throws SentencePieceProto::ParseError: pieceTooLong or markRunTooLong for a piece beyond
    // the bounds.
    explicit SentencePieceTokenizer(std::span<const uint8_t> modelData);

    // The ids of the text; characters no piece covers are dropped by the fallback.
    std::vector<int64_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    // In Unicode scalars; 0 without pieces.
    int64_t maxPieceLength() const noexcept { return maxPieceLength_; }

private:
    static constexpr size_t noNode = static_cast<size_t>(-1);
    class CanonicalWalk;
    struct TextDecomposition;

    std::vector<int64_t> viterbiDecode(const TextDecomposition& decomposition) const;
    std::vector<int64_t> fallbackEncode(const TextDecomposition& decomposition) const;
    // The child of `node` along the scalar, or noNode.
    size_t child(size_t node, char32_t scalar) const;
    // The id of the piece whose decomposed text ends at the node, or -1.
    int64_t pieceAt(size_t node) const { return node == noNode ? -1 : nodePieceIds_[node]; }

    std::vector<SentencePieceProto::Piece> pieces_;
    // The vocabulary's decomposed forms (NFD) as a prefix tree rooted at node 0, so that every
    // entry starting at one position is found in one step per code point; an entry with the same
    // decomposed form as an earlier one replaces it.
    std::vector<int64_t> nodePieceIds_;
    std::unordered_map<uint64_t, size_t> children_;  // (node << 21 | scalar) -> child node
    // Per node: the most non-starters (combining marks) in a row the tree holds below it.
    std::vector<size_t> nodeMarkDepths_;
    int64_t maxPieceLength_ = 0;
};

}  // namespace tessaro
