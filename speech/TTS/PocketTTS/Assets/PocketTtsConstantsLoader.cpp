#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/system/MappedFile.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
using Json = platform::foundation::Json;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

const AppLogger& constantsLoaderLogger() {
    static const AppLogger logger("PocketTtsConstantsLoader");
    return logger;
}

const char* loadErrorCaseName(LoadError::Case kind) {
    switch (kind) {
        case LoadError::Case::fileNotFound: return "fileNotFound";
        case LoadError::Case::invalidSize: return "invalidSize";
        case LoadError::Case::malformed: return "malformed";
        case LoadError::Case::tokenizerLoadFailed: return "tokenizerLoadFailed";
    }
    return "";
}

std::span<const uint8_t> bytesOf(const platform::system::MappedFile& file) {
    return {static_cast<const uint8_t*>(file.data()), file.sizeBytes()};
}

// The whole 32-bit values of the bytes, a remainder dropped.
std::vector<float> floatsOf(std::span<const uint8_t> bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The file's whole 32-bit values (a remainder of bytes dropped) as its size says when opened.
int64_t floatCountOf(const platform::foundation::RegularFile& file) {
    return static_cast<int64_t>(file.sizeBytes() / sizeof(float));
}

// The first count values of the file, read straight into the array that keeps them.
std::vector<float> readFloats(const platform::foundation::RegularFile& file, int64_t count) {
    std::vector<float> values(static_cast<size_t>(count));
    if (!values.empty()) file.readAt(0, values.data(), values.size() * sizeof(float));
    return values;
}

int64_t readInt64LittleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return static_cast<int64_t>(value);
}

// "[2, 1, 125, 16, 64]"
template <typename Range>
std::string bracketedList(const Range& values) {
    std::string text = "[";
    for (const auto& value : values) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(value);
    }
    return text + "]";
}

// An integral JSON number within the 64-bit signed range; written as 2.0 counts too.
std::optional<int64_t> integralNumber(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Both bounds are exact doubles: the range is [-2^63, 2^63).
        if (d != std::trunc(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// A decimal integer with an optional sign; nothing else.
std::optional<int64_t> layerIndex(std::string_view text) {
    const bool hasPlus = !text.empty() && text.front() == '+';
    if (hasPlus) text.remove_prefix(1);
    if (text.empty() || (hasPlus && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

PocketTtsConstantsLoader::LoadError::LoadError(Case kind, std::string text, int64_t expected, int64_t actual)
    : Error(std::string("PocketTtsConstantsLoader.LoadError.") + loadErrorCaseName(kind) + "(\"" + text + "\"" +
            (kind == Case::invalidSize
                 ? ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual)
                 : std::string()) +
            ")"),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(std::string text) { return {Case::fileNotFound, std::move(text), 0, 0}; }

LoadError LoadError::invalidSize(std::string text, int64_t expected, int64_t actual) {
    return {Case::invalidSize, std::move(text), expected, actual};
}

LoadError LoadError::malformed(std::string text) { return {Case::malformed, std::move(text), 0, 0}; }

LoadError LoadError::tokenizerLoadFailed(std::string text) {
    return {Case::tokenizerLoadFailed, std::move(text), 0, 0};
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const std::filesystem::path& languageFolder) {
    const auto folder = languageFolder / "constants_bin";

    const auto bosPath = folder / "bos_emb.bin";
    if (!std::filesystem::exists(bosPath)) throw LoadError::fileNotFound("bos_emb");
    const auto bosFile = platform::foundation::RegularFile::open(bosPath);
    if (floatCountOf(bosFile) != PocketTtsConstants::latentDim) {
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, floatCountOf(bosFile));
    }
    auto bosEmbedding = readFloats(bosFile, PocketTtsConstants::latentDim);

    const auto tablePath = folder / "text_embed_table.bin";
    if (!std::filesystem::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table");
    const auto tableFile = platform::foundation::RegularFile::open(tablePath);
    const int64_t tableValues = floatCountOf(tableFile);
    if (tableValues == 0 || tableValues % PocketTtsConstants::embeddingDim != 0) {
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim, tableValues);
    }
    // Token ids never reach past the vocabulary, so no real table holds more rows; the size is
    // checked before anything is read.
    constexpr int64_t maxTableValues = PocketTtsConstants::vocabSize * PocketTtsConstants::embeddingDim;
    if (tableValues > maxTableValues) throw LoadError::invalidSize("text_embed_table", maxTableValues, tableValues);
    auto textEmbedTable = readFloats(tableFile, tableValues);

    const auto tokenizerPath = folder / "tokenizer.model";
    if (!std::filesystem::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const auto tokenizerFile = platform::system::MappedFile::open(tokenizerPath);
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(bytesOf(tokenizerFile));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    // A folder given with a trailing separator still logs its own name.
    const auto folderName =
        languageFolder.has_filename() ? languageFolder.filename() : languageFolder.parent_path().filename();
    constantsLoaderLogger().info("Loaded PocketTTS constants from " + folderName.string());
    return {std::move(bosEmbedding), std::move(textEmbedTable), std::move(*tokenizer)};
}

std::string PocketTtsConstantsLoader::cleanVoiceName(std::string_view voiceName) {
    std::string clean;
    for (std::string_view character : platform::text::graphemeClusters(voiceName)) {
        size_t i = 0;
        const char32_t first = platform::text::nextScalar(character, i);
        const auto category = platform::text::generalCategory(first);
        if (first == U'_' || platform::text::isLetter(category) || platform::text::isNumber(category)) {
            clean += character;
        }
    }
    return clean;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voiceName,
                                                       const std::filesystem::path& languageFolder,
                                                       int64_t modelLayers) {
    const std::string clean = cleanVoiceName(voiceName);
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    const auto file = languageFolder / "constants_bin" / (clean + ".safetensors");
    if (!std::filesystem::exists(file)) throw LoadError::fileNotFound(clean + ".safetensors");
    const auto mapped = platform::system::MappedFile::open(file);
    return voiceFromSnapshot(loadVoiceSnapshot(bytesOf(mapped), clean, modelLayers), clean);
}

PocketTtsVoiceData PocketTtsConstantsLoader::voiceFromBytes(std::span<const uint8_t> bytes,
                                                            std::string_view voiceName, int64_t modelLayers) {
    const std::string clean = cleanVoiceName(voiceName);
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    return voiceFromSnapshot(loadVoiceSnapshot(bytes, clean, modelLayers), clean);
}

PocketTtsVoiceData PocketTtsConstantsLoader::voiceFromSnapshot(PocketTtsVoiceCacheSnapshot snapshot,
                                                               const std::string& cleanName) {
    constantsLoaderLogger().info("Loaded PocketTTS voice '" + cleanName + "' from safetensors (" +
                                 std::to_string(snapshot.layers.size()) + " layers, seq=" +
                                 std::to_string(snapshot.cacheSeqLen) + ")");
    return {{}, 0, std::move(snapshot)};
}

std::map<std::string, PocketTtsConstantsLoader::SafetensorsTensor> PocketTtsConstantsLoader::parseSafetensors(
    std::span<const uint8_t> bytes, std::string_view fileLabel) {
    const std::string label = std::string(fileLabel) + ".safetensors: ";
    const auto byteCount = static_cast<int64_t>(bytes.size());
    if (bytes.size() < 8) throw LoadError::invalidSize(label + "too small", 8, byteCount);
    const auto headerLength = static_cast<uint64_t>(readInt64LittleEndian(bytes.data()));
    if (headerLength > static_cast<uint64_t>(kInt64Max)) {
        throw LoadError::invalidSize(label + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     kInt64Max, byteCount);
    }
    const auto n = static_cast<int64_t>(headerLength);
    if (n > byteCount - 8) throw LoadError::invalidSize(label + "header overflow", byteCount, n);

    Json header;
    try {
        header = platform::foundation::readJson(
            std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, static_cast<size_t>(n)));
    } catch (const std::exception& error) {
        throw LoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw LoadError::malformed(label + "header is not a JSON object");

    const int64_t dataStart = 8 + n;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            throw LoadError::malformed(label + "malformed entry '" + key + "'");
        }
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = integralNumber(dimension);
            if (!value) throw LoadError::malformed(label + "bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = integralNumber((*offsets)[0]);
        const auto end = integralNumber((*offsets)[1]);
        if (!begin || !end) throw LoadError::malformed(label + "bad offsets for '" + key + "'");
        if (*end < *begin) throw LoadError::invalidSize(label + "negative span for '" + key + "'", *begin, *end);
        // A negative begin would read before the data area.
        if (*begin < 0) throw LoadError::malformed(label + "negative begin offset for '" + key + "'");
        if (*end > byteCount - dataStart) {
            const int64_t absoluteEnd = *end > kInt64Max - dataStart ? kInt64Max : *end + dataStart;
            throw LoadError::invalidSize(label + "tensor '" + key + "' overflows file", byteCount, absoluteEnd);
        }
        tensor.byteOffset = *begin + dataStart;
        tensor.byteCount = *end - *begin;
        tensors[key] = std::move(tensor);
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(std::span<const uint8_t> bytes,
                                                                        std::string_view voiceName,
                                                                        int64_t modelLayers) {
    const auto tensors = parseSafetensors(bytes, voiceName);
    const std::string label = std::string(voiceName) + ".safetensors: ";

    constexpr std::string_view prefix = "transformer.layers.";
    std::map<int64_t, const SafetensorsTensor*> caches;
    std::map<int64_t, const SafetensorsTensor*> offsets;
    for (const auto& [name, tensor] : tensors) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache") caches[*index] = &tensor;
        if (suffix == ".self_attn/offset") offsets[*index] = &tensor;
    }

    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<int64_t> cacheIndices;
    std::vector<int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " +
                                   bracketedList(cacheIndices) + ", offsets: " + bracketedList(offsetIndices) + ")");
    }
    for (size_t k = 0; k < cacheIndices.size(); ++k) {
        if (cacheIndices[k] != static_cast<int64_t>(k)) {
            throw LoadError::invalidSize(label + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                         static_cast<int64_t>(k), cacheIndices[k]);
        }
    }

    // Layers may share one byte range, so their count, not the file's size, bounds the copies.
    const auto layerCount = static_cast<int64_t>(cacheIndices.size());
    if (layerCount != modelLayers) {
        throw LoadError::invalidSize(label + "layer count " + std::to_string(layerCount) + " != model layer count " +
                                         std::to_string(modelLayers),
                                     modelLayers, layerCount);
    }

    // A sequence length that is negative or whose byte count overflows is no cache shape.
    constexpr int64_t cacheBytesPerPosition = 2 * 16 * 64 * int64_t{sizeof(float)};
    const auto& firstShape = caches.at(0)->shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64 || firstShape[2] < 0 || firstShape[2] > kInt64Max / cacheBytesPerPosition) {
        throw LoadError::malformed(label + "unexpected cache shape " + bracketedList(firstShape));
    }
    const int64_t cacheBytes = firstShape[2] * cacheBytesPerPosition;

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [layer, cache] : caches) {
        const std::string layerText = std::to_string(layer);
        if (cache->shape != firstShape) {
            throw LoadError::malformed(label + "cache shape mismatch at layer " + layerText + " (" +
                                       bracketedList(cache->shape) + " vs " + bracketedList(firstShape) + ")");
        }
        if (cache->dtype != "F32") {
            throw LoadError::malformed(label + "layer " + layerText + " cache dtype " + cache->dtype + " (want F32)");
        }
        // Each layer copies exactly what its shape holds, never a larger range it names.
        if (cache->byteCount != cacheBytes) {
            throw LoadError::invalidSize(label + "layer " + layerText + " cache holds " +
                                             std::to_string(cache->byteCount) + " bytes, its shape needs " +
                                             std::to_string(cacheBytes),
                                         cacheBytes, cache->byteCount);
        }
        const SafetensorsTensor& offset = *offsets.at(layer);
        if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1}) {
            throw LoadError::malformed(label + "layer " + layerText + " offset shape/dtype unexpected (" +
                                       bracketedList(offset.shape) + ", " + offset.dtype + ")");
        }
        if (offset.byteCount != 8) {
            throw LoadError::malformed(label + "layer " + layerText + " offset holds " +
                                       std::to_string(offset.byteCount) + " bytes (want 8)");
        }
        snapshot.layers.push_back(
            {floatsOf(bytes.subspan(static_cast<size_t>(cache->byteOffset), static_cast<size_t>(cache->byteCount))),
             readInt64LittleEndian(bytes.data() + offset.byteOffset)});
    }
    return snapshot;
}

}  // namespace tessaro
