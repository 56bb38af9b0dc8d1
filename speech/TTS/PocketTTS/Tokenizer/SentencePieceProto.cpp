/*
 * Reads the pieces of a SentencePiece model from its protocol-buffer bytes. parse walks the
 * top-level message and hands each length-delimited field 1 to parsePiece. parsePiece walks that
 * nested message for the text (field 1) and the float score (field 2). walkProtoFields drives both
 * levels through readVarint and skipBytes, and bounds every read by the end of the enclosing
 * message, so a nested length that runs past its parent throws unexpectedEnd. ParseError pairs a
 * Case with a message; overLimit builds the tokenizer's limit messages from a short excerpt of the
 * entry.
 */
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"

#include <bit>
#include <string_view>
#include <utility>

#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// Supplies the name used in the default message; the empty string is returned only for a value
// outside the enum.
const char* parseErrorCaseName(SentencePieceProto::ParseError::Case kind) {
    switch (kind) {
        case SentencePieceProto::ParseError::Case::invalidData: return "invalidData";
        case SentencePieceProto::ParseError::Case::unexpectedEnd: return "unexpectedEnd";
        case SentencePieceProto::ParseError::Case::invalidUtf8: return "invalidUtf8";
        case SentencePieceProto::ParseError::Case::pieceTooLong: return "pieceTooLong";
        case SentencePieceProto::ParseError::Case::markRunTooLong: return "markRunTooLong";
    }
    return "";
}

using ParseCase = SentencePieceProto::ParseError::Case;

// Advances past n bytes that must end at or before `end`; checked without overflow.
void skipBytes(size_t& offset, uint64_t n, size_t end) {
    // Callers keep offset at or below end, so end - offset cannot wrap, and comparing n with the
    // bytes left avoids computing offset + n. Example: offset 10, end 12, n 3 gives 3 > 2, which
    // throws.
    if (n > end - offset) throw SentencePieceProto::ParseError(ParseCase::unexpectedEnd);
    offset += static_cast<size_t>(n);
}

}  // namespace

// The default message is the case name behind a fixed prefix, for example
// "SentencePieceProto.ParseError.unexpectedEnd".
SentencePieceProto::ParseError::ParseError(Case kind)
    : ParseError(kind, std::string("SentencePieceProto.ParseError.") + parseErrorCaseName(kind)) {}

SentencePieceProto::ParseError::ParseError(Case kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

SentencePieceProto::ParseError SentencePieceProto::ParseError::pieceTooLong(int64_t id, std::string_view text,
                                                                            int64_t length, int64_t limit) {
    return overLimit(Case::pieceTooLong, id, text,
                     "is " + std::to_string(length) + " characters long, more than the " + std::to_string(limit) +
                         " an entry may have");
}

SentencePieceProto::ParseError SentencePieceProto::ParseError::markRunTooLong(int64_t id, std::string_view text,
                                                                              int64_t marks, int64_t limit) {
    return overLimit(Case::markRunTooLong, id, text,
                     "holds " + std::to_string(marks) + " combining marks in a row, more than the " +
                         std::to_string(limit) + " an entry may hold");
}

SentencePieceProto::ParseError SentencePieceProto::ParseError::overLimit(Case kind, int64_t id, std::string_view text,
                                                                         const std::string& problem) {
    // The opening is enough to find the entry; the whole may run to megabytes.
    constexpr int openingCharacters = 16;
    // Each step advances past one whole UTF-8 scalar, so the cut never splits a character.
    // Example: a 20-letter ASCII entry keeps 16 bytes followed by an ellipsis; a 5-letter one is
    // kept whole with no ellipsis.
    size_t openingBytes = 0;
    for (int i = 0; i < openingCharacters && openingBytes < text.size(); ++i) {
        platform::text::nextScalar(text, openingBytes);
    }
    const std::string opening =
        std::string(text.substr(0, openingBytes)) + (openingBytes < text.size() ? "\u2026" : "");
    return ParseError(kind, "Tokenizer vocabulary entry " + std::to_string(id) + " (\"" + opening + "\") " + problem);
}

uint64_t SentencePieceProto::readVarint(std::span<const uint8_t> bytes, size_t count, size_t& offset) {
    uint64_t value = 0;
    // Little-endian base-128: each byte adds 7 low bits, and a set high bit means another byte
    // follows. Nine bytes carry 63 bits, so ten bytes cover 64.
    for (int i = 0; i < 10; ++i) {
        if (offset >= count) throw ParseError(ParseCase::unexpectedEnd);
        const uint8_t byte = bytes[offset++];
        if (i == 9) {
            // The tenth byte holds only bit 63.
            if (byte & 0x80) throw ParseError(ParseCase::invalidData);
            return value | (static_cast<uint64_t>(byte & 1) << 63);
        }
        // Example: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

// Walks the fields of one message in [start, end), handing every length-delimited and 32-bit
// field to `onField` and skipping the rest.
template <typename OnField>
static void walkProtoFields(std::span<const uint8_t> bytes, size_t start, size_t end,
                            uint64_t (*readVarint)(std::span<const uint8_t>, size_t, size_t&),
                            OnField&& onField) {
    size_t offset = start;
    while (offset < end) {
        // The key is the field number shifted left by 3, joined with the wire type; for example
        // 0x0A is field 1, wire type 2.
        const uint64_t key = readVarint(bytes, end, offset);
        const uint64_t field = key >> 3;
        // Wire types 0 (varint), 1 (8 bytes), 2 (length-delimited) and 5 (4 bytes) are handled;
        // any other type throws invalidData.
        switch (key & 7) {
            case 0: readVarint(bytes, end, offset); break;
            case 1: skipBytes(offset, 8, end); break;
            case 2: {
                const uint64_t length = readVarint(bytes, end, offset);
                const size_t begin = offset;
                // The bytes are skipped before onField runs, so a length past end throws before
                // the callback ever sees the range.
                skipBytes(offset, length, end);
                onField(field, 2, begin, offset);
                break;
            }
            case 5: {
                const size_t begin = offset;
                skipBytes(offset, 4, end);
                onField(field, 5, begin, offset);
                break;
            }
            default: throw SentencePieceProto::ParseError(ParseCase::invalidData);
        }
    }
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const uint8_t> bytes) {
    std::vector<Piece> pieces;
    // Each field 1 appends one piece in file order, including repeats; every other top-level field
    // is ignored.
    walkProtoFields(bytes, 0, bytes.size(), &readVarint, [&](uint64_t field, int wireType, size_t begin, size_t end) {
        if (field == 1 && wireType == 2) pieces.push_back(parsePiece(bytes, begin, end));
    });
    return pieces;
}

SentencePieceProto::Piece SentencePieceProto::parsePiece(std::span<const uint8_t> bytes, size_t start, size_t end) {
    Piece piece;
    walkProtoFields(bytes, start, end, &readVarint, [&](uint64_t field, int wireType, size_t begin, size_t fieldEnd) {
        // If field 1 repeats inside one piece, the last valid one wins; text that is not valid
        // UTF-8 throws invalidUtf8.
        if (field == 1 && wireType == 2) {
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + begin, fieldEnd - begin);
            if (!platform::text::isValidUtf8(text)) throw ParseError(ParseCase::invalidUtf8);
            piece.piece = std::string(text);
        } else if (field == 2 && wireType == 5) {
            // The score is a little-endian IEEE float, assembled byte by byte so the host's byte
            // order does not matter; skipBytes has already proven that all four bytes exist.
            const uint32_t bits = static_cast<uint32_t>(bytes[begin]) | static_cast<uint32_t>(bytes[begin + 1]) << 8 |
                                  static_cast<uint32_t>(bytes[begin + 2]) << 16 |
                                  static_cast<uint32_t>(bytes[begin + 3]) << 24;
            piece.score = std::bit_cast<float>(bits);
        }
    });
    return piece;
}

}  // namespace tessaro
