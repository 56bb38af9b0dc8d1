#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::testing {

// A minimal protocol-buffer encoder for building "tokenizer.model" files and broken variants.
class ProtoWriter {
public:
    ProtoWriter& varint(uint64_t value);
    ProtoWriter& key(uint32_t field, uint32_t wireType);
    ProtoWriter& varintField(uint32_t field, uint64_t value);
    ProtoWriter& fixed64Field(uint32_t field, uint64_t value);
    ProtoWriter& fixed32Field(uint32_t field, uint32_t value);
    ProtoWriter& floatField(uint32_t field, float value);
    ProtoWriter& bytesField(uint32_t field, std::string_view bytes);
    ProtoWriter& bytesField(uint32_t field, const std::vector<uint8_t>& bytes);
    ProtoWriter& raw(std::string_view bytes);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

struct SentencePieceEntry {
    std::string text;
    std::optional<float> score;  // absent: the entry has no score field
};

// One piece message: the text, the score when given, and a piece-type field, as real models have.
std::vector<uint8_t> sentencePieceMessage(const SentencePieceEntry& entry);

// A model file: a trainer-specification field, then the pieces in order.
std::vector<uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& pieces);

// A model with the space marker, every printable ASCII character and the line feed as pieces, all
// scored -1: an ASCII text of n characters always encodes as n + 1 tokens.
std::vector<uint8_t> characterSentencePieceModel();

}  // namespace tessaro::testing
