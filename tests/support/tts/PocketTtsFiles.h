#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro::testing {

std::string voiceCacheName(int64_t layer);   // "transformer.layers.<L>.self_attn/cache"
std::string voiceOffsetName(int64_t layer);  // "transformer.layers.<L>.self_attn/offset"
// Value i of layer L's cache in the voices below: L * 1000 + i, exact in a float for small S.
float voiceCacheValue(int64_t layer, size_t index);
// Layer L's offset in the voices below.
int64_t voiceOffsetValue(int64_t layer);

// A stored voice of `layers` layers with caches [2, 1, seqLen, 16, 64] F32 and offsets I64 [1].
SafetensorsWriter voiceWriter(int64_t layers, int64_t seqLen);

// A tokenizer model of `count` pieces "0", "1", ...: a vocabulary of any size.
std::vector<uint8_t> numberedTokenizer(size_t count);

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
