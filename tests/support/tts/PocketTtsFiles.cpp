/*
 * Creates the files of a PocketTTS language pack's constants_bin folder for tests: voice
 * safetensors whose cache values encode their layer and index, a tokenizer with numbered pieces,
 * and a valid default file set. ConstantsBinFiles::valid fills the structure, and
 * writeConstantsBin writes whichever parts are present.
 */
#include "tests/support/tts/PocketTtsFiles.h"

#include <span>
#include <string>

#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro::testing {

std::string voiceCacheName(int64_t layer) { return "transformer.layers." + std::to_string(layer) + ".self_attn/cache"; }

std::string voiceOffsetName(int64_t layer) {
    return "transformer.layers." + std::to_string(layer) + ".self_attn/offset";
}

// Layer 2, index 5 gives 2005; these values stay exact in a float up to 2^24.
float voiceCacheValue(int64_t layer, size_t index) { return static_cast<float>(layer * 1000 + static_cast<int64_t>(index)); }

int64_t voiceOffsetValue(int64_t layer) { return 100 + layer; }

SafetensorsWriter voiceWriter(int64_t layers, int64_t seqLen) {
    SafetensorsWriter writer;
    // This is the element count of a [2, 1, seqLen, 16, 64] cache, so seqLen 2 gives 4096.
    const auto count = static_cast<size_t>(2 * seqLen * 16 * 64);
    for (int64_t layer = 0; layer < layers; ++layer) {
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = voiceCacheValue(layer, i);
        writer.tensor(voiceCacheName(layer), "F32", {2, 1, seqLen, 16, 64}, littleEndianBytes(std::span<const float>(values)));
        writer.tensor(voiceOffsetName(layer), "I64", {1}, littleEndianBytes({voiceOffsetValue(layer)}));
    }
    return writer;
}

std::vector<uint8_t> numberedTokenizer(size_t count) {
    std::vector<SentencePieceEntry> pieces(count);
    // Each piece is its own index as text, with a score of -1.
    for (size_t i = 0; i < count; ++i) pieces[i] = {std::to_string(i), -1};
    return sentencePieceModel(pieces);
}

ConstantsBinFiles ConstantsBinFiles::valid(size_t rows) {
    std::vector<float> bos(32);
    for (size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i) / 32;
    std::vector<float> table(rows * 1024);
    // Integer division fills row r, the 1024 elements starting at r * 1024, with the value r.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
    ConstantsBinFiles files;
    files.bosEmbedding = littleEndianBytes(std::span<const float>(bos));
    files.textEmbedTable = littleEndianBytes(std::span<const float>(table));
    files.tokenizer = sentencePieceModel({{"▁", -1}, {"a", -1}, {"▁a", -0.5f}});
    // The default voice has two layers with two positions each.
    files.voices["alba"] = voiceWriter(2, 2).bytes();
    return files;
}

void writeConstantsBin(const std::filesystem::path& languageFolder, const ConstantsBinFiles& files) {
    const auto folder = languageFolder / "constants_bin";
    // The folder is created even when every optional file is absent and there are no voices.
    std::filesystem::create_directories(folder);
    if (files.bosEmbedding) writeBytes(folder / "bos_emb.bin", *files.bosEmbedding);
    if (files.textEmbedTable) writeBytes(folder / "text_embed_table.bin", *files.textEmbedTable);
    if (files.tokenizer) writeBytes(folder / "tokenizer.model", *files.tokenizer);
    for (const auto& [name, bytes] : files.voices) writeBytes(folder / (name + ".safetensors"), bytes);
}

}  // namespace tessaro::testing
