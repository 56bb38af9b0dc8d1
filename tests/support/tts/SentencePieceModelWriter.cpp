/*
 * Encodes protocol-buffer messages by hand to build SentencePiece model files. ProtoWriter appends
 * each field's key and value to one growing byte buffer, and its calls chain, so a message comes
 * out in the order its fields were called. A nested message is built in its own writer and then
 * written as a length-delimited field. The piece and model helpers use it to emit one
 * trainer-specification field followed by the pieces in the given order.
 */
#include "tests/support/tts/SentencePieceModelWriter.h"

#include <bit>

namespace tessaro::testing {

// Base-128 varint: seven bits per byte, lowest group first, with the high bit set on every byte
// but the last; 300 becomes 0xAC 0x02.
ProtoWriter& ProtoWriter::varint(uint64_t value) {
    while (value >= 0x80) {
        bytes_.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<uint8_t>(value));
    return *this;
}

// The field number sits above the 3-bit wire type: field 1 with wire type 2 gives 0x0A.
ProtoWriter& ProtoWriter::key(uint32_t field, uint32_t wireType) {
    return varint(static_cast<uint64_t>(field) << 3 | wireType);
}

ProtoWriter& ProtoWriter::varintField(uint32_t field, uint64_t value) { return key(field, 0).varint(value); }

// Wire type 1: eight bytes, least significant first, whatever the host's byte order.
ProtoWriter& ProtoWriter::fixed64Field(uint32_t field, uint64_t value) {
    key(field, 1);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

// Wire type 5: four bytes, least significant first.
ProtoWriter& ProtoWriter::fixed32Field(uint32_t field, uint32_t value) {
    key(field, 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

// The float's IEEE bit pattern goes out as a fixed32, so -1.0f is written as 00 00 80 BF.
ProtoWriter& ProtoWriter::floatField(uint32_t field, float value) {
    return fixed32Field(field, std::bit_cast<uint32_t>(value));
}

// Wire type 2: the length as a varint, then the bytes unchanged.
ProtoWriter& ProtoWriter::bytesField(uint32_t field, std::string_view bytes) {
    key(field, 2).varint(bytes.size());
    return raw(bytes);
}

ProtoWriter& ProtoWriter::bytesField(uint32_t field, const std::vector<uint8_t>& bytes) {
    return bytesField(field, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ProtoWriter& ProtoWriter::raw(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> sentencePieceMessage(const SentencePieceEntry& entry) {
    ProtoWriter piece;
    piece.bytesField(1, entry.text);
    if (entry.score) piece.floatField(2, *entry.score);
    piece.varintField(3, 1);  // type NORMAL
    return piece.bytes();
}

std::vector<uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& pieces) {
    ProtoWriter model;
    // Field 2 holds a nested message whose only field is 3 with value 8000. Each piece then
    // follows as its own field 1, in list order.
    model.bytesField(2, ProtoWriter().varintField(3, 8000).bytes());  // trainer specification
    for (const auto& entry : pieces) model.bytesField(1, sentencePieceMessage(entry));
    return model.bytes();
}

std::vector<uint8_t> characterSentencePieceModel() {
    // The space marker and the line feed come first, then '!' through '~', which makes 96 pieces
    // in all.
    std::vector<SentencePieceEntry> pieces{{"▁", -1}, {"\n", -1}};
    for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -1});
    return sentencePieceModel(pieces);
}

}  // namespace tessaro::testing
