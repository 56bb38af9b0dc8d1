#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaro::testing {

std::vector<uint8_t> floatBytes(std::span<const float> values);
std::vector<uint8_t> int64Bytes(int64_t value);

// Builds a file in the safetensors layout: an 8-byte little-endian header length, a JSON header,
// then the tensor data. Tensors are laid one after another in the order given.
class SafetensorsFileWriter {
public:
    SafetensorsFileWriter& tensor(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                                  std::vector<uint8_t> data);
    // A header member written as the given JSON text: metadata, ignored members, broken entries.
    SafetensorsFileWriter& rawEntry(const std::string& name, const std::string& jsonValue);
    // Replaces a tensor's "data_offsets" with the given JSON text (begin and end as written).
    SafetensorsFileWriter& offsetsOverride(const std::string& name, const std::string& jsonValue);
    // Drops a tensor written before.
    SafetensorsFileWriter& remove(const std::string& name);

    std::vector<uint8_t> bytes() const;

private:
    struct Entry {
        std::string name;
        std::string json;  // a raw entry's value, or empty for a tensor
        std::string dtype;
        std::vector<int64_t> shape;
        std::vector<uint8_t> data;
        std::string offsets;  // overrides the computed offsets when not empty
    };
    std::vector<Entry> entries_;
};

std::string voiceCacheName(int64_t layer);   // "transformer.layers.<L>.self_attn/cache"
std::string voiceOffsetName(int64_t layer);  // "transformer.layers.<L>.self_attn/offset"
// Value i of layer L's cache in the voices below: L * 1000 + i, exact in a float for small S.
float voiceCacheValue(int64_t layer, size_t index);
// Layer L's offset in the voices below.
int64_t voiceOffsetValue(int64_t layer);

// A stored voice of `layers` layers with caches [2, 1, seqLen, 16, 64] F32 and offsets I64 [1].
SafetensorsFileWriter voiceWriter(int64_t layers, int64_t seqLen);

// The files of a language pack's "constants_bin"; an absent file is not written.
struct ConstantsBinFiles {
    std::optional<std::vector<uint8_t>> bosEmbedding;    // "bos_emb.bin"
    std::optional<std::vector<uint8_t>> textEmbedTable;  // "text_embed_table.bin"
    std::optional<std::vector<uint8_t>> tokenizer;       // "tokenizer.model"
    std::map<std::string, std::vector<uint8_t>> voices;  // name -> "<name>.safetensors"

    // 32 bos values (i / 32), a table of `rows` rows (row r filled with r), a small tokenizer and
    // the voice "alba" of two layers.
    static ConstantsBinFiles valid(size_t rows = 3);
};

// Writes the files into languageFolder/"constants_bin", creating the folders.
void writeConstantsBin(const std::filesystem::path& languageFolder, const ConstantsBinFiles& files);

}  // namespace tessaro::testing
