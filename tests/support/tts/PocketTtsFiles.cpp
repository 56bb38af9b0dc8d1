#include "tests/support/tts/PocketTtsFiles.h"

#include <cstring>

#include "platform/foundation/Json.h"
#include "tests/support/Files.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro::testing {

namespace {

using OrderedJson = platform::foundation::OrderedJson;

void writeConstantsFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFileContents(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::vector<uint8_t> floatBytes(std::span<const float> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> int64Bytes(int64_t value) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return bytes;
}

SafetensorsFileWriter& SafetensorsFileWriter::tensor(const std::string& name, const std::string& dtype,
                                                     std::vector<int64_t> shape, std::vector<uint8_t> data) {
    entries_.push_back({name, "", dtype, std::move(shape), std::move(data), ""});
    return *this;
}

SafetensorsFileWriter& SafetensorsFileWriter::rawEntry(const std::string& name, const std::string& jsonValue) {
    entries_.push_back({name, jsonValue, "", {}, {}, ""});
    return *this;
}

SafetensorsFileWriter& SafetensorsFileWriter::offsetsOverride(const std::string& name, const std::string& jsonValue) {
    for (auto& entry : entries_) {
        if (entry.name == name) entry.offsets = jsonValue;
    }
    return *this;
}

SafetensorsFileWriter& SafetensorsFileWriter::remove(const std::string& name) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.name == name; });
    return *this;
}

std::vector<uint8_t> SafetensorsFileWriter::bytes() const {
    OrderedJson header = OrderedJson::object();
    std::vector<uint8_t> data;
    for (const auto& entry : entries_) {
        if (entry.json.empty()) {
            const auto begin = data.size();
            data.insert(data.end(), entry.data.begin(), entry.data.end());
            header[entry.name] = {{"dtype", entry.dtype},
                                  {"shape", entry.shape},
                                  {"data_offsets", entry.offsets.empty()
                                                       ? OrderedJson::array({begin, data.size()})
                                                       : OrderedJson::parse(entry.offsets)}};
        } else {
            header[entry.name] = OrderedJson::parse(entry.json);
        }
    }
    const std::string text = header.dump();
    std::vector<uint8_t> bytes = int64Bytes(static_cast<int64_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::string voiceCacheName(int64_t layer) { return "transformer.layers." + std::to_string(layer) + ".self_attn/cache"; }

std::string voiceOffsetName(int64_t layer) {
    return "transformer.layers." + std::to_string(layer) + ".self_attn/offset";
}

float voiceCacheValue(int64_t layer, size_t index) { return static_cast<float>(layer * 1000 + static_cast<int64_t>(index)); }

int64_t voiceOffsetValue(int64_t layer) { return 100 + layer; }

SafetensorsFileWriter voiceWriter(int64_t layers, int64_t seqLen) {
    SafetensorsFileWriter writer;
    const auto count = static_cast<size_t>(2 * seqLen * 16 * 64);
    for (int64_t layer = 0; layer < layers; ++layer) {
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = voiceCacheValue(layer, i);
        writer.tensor(voiceCacheName(layer), "F32", {2, 1, seqLen, 16, 64}, floatBytes(values));
        writer.tensor(voiceOffsetName(layer), "I64", {1}, int64Bytes(voiceOffsetValue(layer)));
    }
    return writer;
}

ConstantsBinFiles ConstantsBinFiles::valid(size_t rows) {
    std::vector<float> bos(32);
    for (size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i) / 32;
    std::vector<float> table(rows * 1024);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
    ConstantsBinFiles files;
    files.bosEmbedding = floatBytes(bos);
    files.textEmbedTable = floatBytes(table);
    files.tokenizer = sentencePieceModel({{"▁", -1}, {"a", -1}, {"▁a", -0.5f}});
    files.voices["alba"] = voiceWriter(2, 2).bytes();
    return files;
}

void writeConstantsBin(const std::filesystem::path& languageFolder, const ConstantsBinFiles& files) {
    const auto folder = languageFolder / "constants_bin";
    std::filesystem::create_directories(folder);
    if (files.bosEmbedding) writeConstantsFile(folder / "bos_emb.bin", *files.bosEmbedding);
    if (files.textEmbedTable) writeConstantsFile(folder / "text_embed_table.bin", *files.textEmbedTable);
    if (files.tokenizer) writeConstantsFile(folder / "tokenizer.model", *files.tokenizer);
    for (const auto& [name, bytes] : files.voices) writeConstantsFile(folder / (name + ".safetensors"), bytes);
}

}  // namespace tessaro::testing
