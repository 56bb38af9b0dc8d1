#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// Reads the piece list of a SentencePiece model file (a protocol-buffer message); every other
// field is skipped by its wire type.
class SentencePieceProto {
public:
    struct Piece {
        std::string piece;  // UTF-8; empty when the entry has none
        float score = 0;    // 0 when the entry has none
        bool operator==(const Piece&) const = default;
    };

    class ParseError : public Error {
    public:
        enum class Case { invalidData, unexpectedEnd, invalidUtf8, pieceTooLong, markRunTooLong };
        explicit ParseError(Case kind);
        // A vocabulary entry over the tokenizer's length or combining-mark bound; the message names
        // the entry by its id and its first characters.
        static ParseError pieceTooLong(int64_t id, std::string_view text, int64_t length, int64_t limit);
        static ParseError markRunTooLong(int64_t id, std::string_view text, int64_t marks, int64_t limit);
        Case kind() const noexcept { return kind_; }

    private:
        ParseError(Case kind, std::string description);
        static ParseError overLimit(Case kind, int64_t id, std::string_view text, const std::string& problem);
        Case kind_;
    };

    // The pieces in file order; an empty input has none. Throws ParseError.
    static std::vector<Piece> parse(std::span<const uint8_t> bytes);

    SentencePieceProto() = delete;

private:
    static Piece parsePiece(std::span<const uint8_t> bytes, size_t start, size_t end);
    // One base-128 varint at offset, reading nothing at or beyond count; advances offset.
    static uint64_t readVarint(std::span<const uint8_t> bytes, size_t count, size_t& offset);
};

}  // namespace tessaro
