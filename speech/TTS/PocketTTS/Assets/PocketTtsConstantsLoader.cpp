/*
 * Loads a language pack's fixed constants and its stored voices, checking every size before
 * copying any values. The start-of-sequence latent and the text embedding table are read as raw
 * native floats from ".bin" files, and the tokenizer is built from a mapped file. The tokenizer is
 * loaded before the table so that its piece count can bound the table's rows. For a voice, the
 * name is cleaned and the safetensors header is parsed, with the reader's refusals reworded as
 * LoadError. The cache and offset tensors are then grouped by layer index, their indices, shapes,
 * dtypes and byte counts are checked, and only then are they copied into a snapshot that is logged
 * and wrapped.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/MappedFile.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
using platform::foundation::describeList;

// Stands in where a header length or end offset would not fit in int64_t, so it is clamped instead
// of overflowing the cast or the sum.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A function-local static, so the logger is built once, on first use, and its initialisation is
// thread-safe.
const AppLogger& constantsLoaderLogger() {
    static const AppLogger logger("PocketTtsConstantsLoader");
    return logger;
}

// Supplies the case name that LoadError's message starts with. The final return is reached only
// for a value outside the enum.
const char* loadErrorCaseName(LoadError::Case kind) {
    switch (kind) {
        case LoadError::Case::fileNotFound: return "fileNotFound";
        case LoadError::Case::invalidSize: return "invalidSize";
        case LoadError::Case::malformed: return "malformed";
        case LoadError::Case::tokenizerLoadFailed: return "tokenizerLoadFailed";
    }
    return "";
}

// The span points into the mapping, so the MappedFile must outlive every use of it. Both callers
// keep the file open until the bytes are parsed or copied.
std::span<const uint8_t> bytesOf(const platform::system::MappedFile& file) {
    return {static_cast<const uint8_t*>(file.data()), file.sizeBytes()};
}

// The whole 32-bit values of the bytes, a remainder dropped.
std::vector<float> floatsOf(std::span<const uint8_t> bytes) {
    // memcpy avoids reading floats through a misaligned or aliased pointer, and the values keep
    // the host's byte order. For example, 10 bytes give 2 floats and the last 2 bytes are dropped.
    // The empty check avoids calling memcpy on an empty vector's data pointer.
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The file's whole 32-bit values (a remainder of bytes dropped) as its size says when opened.
int64_t floatCountOf(const platform::foundation::RegularFile& file) {
    // The count comes from the size recorded when the file was opened. For example, a 128-byte
    // file counts as 32 values.
    return static_cast<int64_t>(file.sizeBytes() / sizeof(float));
}

// The first count values of the file, read straight into the array that keeps them.
std::vector<float> readFloats(const platform::foundation::RegularFile& file, int64_t count) {
    // Reads count * 4 bytes from offset 0, so count must not exceed floatCountOf(file). load
    // checks this before each call.
    std::vector<float> values(static_cast<size_t>(count));
    if (!values.empty()) file.readAt(0, values.data(), values.size() * sizeof(float));
    return values;
}

// Builds the value from byte 7 down to byte 0, so bytes[0] ends up least significant whatever the
// host's byte order. For example, the bytes 01 00 00 00 00 00 00 00 give 1.
int64_t readInt64LittleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return static_cast<int64_t>(value);
}

// The voice reader's refusal as the voice format words it: the texts of the cases it always had,
// the reader's own description after the label for the rest.
LoadError voiceHeaderError(const SafetensorsHeader::Error& error, const std::string& label) {
    using Refusal = SafetensorsHeader::Error::Case;
    const auto fileBytes = static_cast<int64_t>(error.fileBytes());
    const std::string quoted = "'" + error.tensor() + "'";
    switch (error.kind()) {
        case Refusal::fileTooSmall:
            // 8 is the size of the header-length prefix that comes before the JSON header, as the
            // dataStart computation below also assumes.
            return LoadError::invalidSize(label + "too small", 8, fileBytes);
        case Refusal::headerPastFile:
            // A length above int64_t's range cannot be cast, so it is reported against kInt64Max,
            // with only the text naming the real value.
            if (error.headerLength() > static_cast<uint64_t>(kInt64Max)) {
                return LoadError::invalidSize(
                    label + "header length " + std::to_string(error.headerLength()) + " exceeds Int.max", kInt64Max,
                    fileBytes);
            }
            // Here expected is the file's size and actual is the declared header length.
            return LoadError::invalidSize(label + "header overflow", fileBytes,
                                          static_cast<int64_t>(error.headerLength()));
        case Refusal::headerOverLimit:
            return LoadError::invalidSize(label + error.description(),
                                          static_cast<int64_t>(SafetensorsHeader::maxHeaderBytes),
                                          static_cast<int64_t>(error.headerLength()));
        case Refusal::badEntry:
            return LoadError::malformed(label + "malformed entry " + quoted);
        case Refusal::badShape:
            return LoadError::malformed(label + "bad shape for " + quoted);
        case Refusal::badOffsets:
            return LoadError::malformed(label + "bad offsets for " + quoted);
        case Refusal::reversedRange:
            return LoadError::invalidSize(label + "negative span for " + quoted, error.begin(), error.end());
        case Refusal::rangeBeforePayload:
            return LoadError::malformed(label + "negative begin offset for " + quoted);
        case Refusal::rangePastPayload: {
            // The header fits in the file here, so its end is a valid offset.
            const auto dataStart = static_cast<int64_t>(8 + error.headerLength());
            // The reader's end offset is relative to the payload, so the header's end is added to
            // report an offset in the file. For example, dataStart 108 and end 500 give 608. A sum
            // past the range is clamped to kInt64Max.
            const int64_t absoluteEnd = error.end() > kInt64Max - dataStart ? kInt64Max : error.end() + dataStart;
            return LoadError::invalidSize(label + "tensor " + quoted + " overflows file", fileBytes, absoluteEnd);
        }
        // These cases, and any other, fall back to the reader's own description after the label.
        case Refusal::notAnObject:
        case Refusal::entryTooLarge:
        case Refusal::negativeDimension:
        case Refusal::shapePastPayload:
            break;
    }
    return LoadError::malformed(label + error.description());
}

// A decimal integer with an optional sign; nothing else.
std::optional<int64_t> layerIndex(std::string_view text) {
    // A single leading "+" is stripped because from_chars refuses it. "+-3" is then refused
    // explicitly, since from_chars accepts a minus. "-1" passes here and fails the contiguity
    // check later. "3a" and out-of-range values are refused by the error and end checks.
    const bool hasPlus = !text.empty() && text.front() == '+';
    if (hasPlus) text.remove_prefix(1);
    if (text.empty() || (hasPlus && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// For example, the message reads PocketTtsConstantsLoader.LoadError.invalidSize("bos_emb",
// expected: 32, actual: 31). The text is inserted between quotes without escaping.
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

// Cases other than invalidSize carry zero for both expected and actual.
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
    // Existence is checked before opening, so a missing file reports fileNotFound rather than the
    // platform's open error.
    if (!std::filesystem::exists(bosPath)) throw LoadError::fileNotFound("bos_emb");
    const auto bosFile = platform::foundation::RegularFile::open(bosPath);
    // The count must match exactly. Because the remainder is dropped, 129 to 131 bytes also count
    // as 32 values.
    if (floatCountOf(bosFile) != PocketTtsConstants::latentDim) {
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, floatCountOf(bosFile));
    }
    auto bosEmbedding = readFloats(bosFile, PocketTtsConstants::latentDim);

    const auto tokenizerPath = folder / "tokenizer.model";
    if (!std::filesystem::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const auto tokenizerFile = platform::system::MappedFile::open(tokenizerPath);
    std::optional<SentencePieceTokenizer> tokenizer;
    // The tokenizer is held in an optional because its constructor may throw inside the try block,
    // yet it is needed after it. Only parse errors are reworded; other exceptions pass through.
    try {
        tokenizer.emplace(bytesOf(tokenizerFile));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    const auto tablePath = folder / "text_embed_table.bin";
    if (!std::filesystem::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table");
    const auto tableFile = platform::foundation::RegularFile::open(tablePath);
    const int64_t tableValues = floatCountOf(tableFile);
    // The table must hold whole, non-empty rows of embeddingDim values. Three rows' worth passes,
    // while one value short of that fails with embeddingDim as expected.
    if (tableValues == 0 || tableValues % PocketTtsConstants::embeddingDim != 0) {
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim, tableValues);
    }
    // Token ids stay below the pack's own piece count, so no table of this pack holds more rows;
    // the size is checked before anything is read. Each piece took bytes of the mapped tokenizer
    // file, so the product stays far inside 64 bits.
    const int64_t maxTableValues = static_cast<int64_t>(tokenizer->pieces().size()) * PocketTtsConstants::embeddingDim;
    // For example, 8000 pieces allow at most 8000 rows. A larger table is refused before it is
    // read.
    if (tableValues > maxTableValues) throw LoadError::invalidSize("text_embed_table", maxTableValues, tableValues);
    auto textEmbedTable = readFloats(tableFile, tableValues);

    // A folder given with a trailing separator still logs its own name.
    const auto folderName =
        languageFolder.has_filename() ? languageFolder.filename() : languageFolder.parent_path().filename();
    constantsLoaderLogger().info("Loaded PocketTTS constants from " + folderName.string());
    // emplace succeeded if control reaches here, so dereferencing the optional is valid.
    return {std::move(bosEmbedding), std::move(textEmbedTable), std::move(*tokenizer)};
}

std::string PocketTtsConstantsLoader::cleanVoiceName(std::string_view voiceName) {
    std::string clean;
    // Works per grapheme cluster and keeps the whole cluster when its first scalar is "_", a
    // letter or a number, so combining marks after a letter stay. For example, "my-voice 1"
    // becomes "myvoice1". Separators and dots never reach the file name built from the result.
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
    // A name with nothing left after cleaning is reported as fileNotFound, quoting the name as
    // given.
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    const auto file = languageFolder / "constants_bin" / (clean + ".safetensors");
    if (!std::filesystem::exists(file)) throw LoadError::fileNotFound(clean + ".safetensors");
    const auto mapped = platform::system::MappedFile::open(file);
    // mapped stays open until loadVoiceSnapshot has copied every value out of it.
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
    // Only the snapshot carries the voice; the other two members are left empty and zero.
    return {{}, 0, std::move(snapshot)};
}

std::map<std::string, SafetensorsHeader::Tensor> PocketTtsConstantsLoader::parseSafetensors(
    std::span<const uint8_t> bytes, std::string_view fileLabel) {
    const std::string label = std::string(fileLabel) + ".safetensors: ";
    // A voice file may hold members that are no tensor, and tensors of any element type, beside
    // its caches and offsets: both are passed over, as the caches' own checks need neither.
    constexpr SafetensorsHeader::Rules voiceRules{.skipsMembersThatAreNoObjects = true, .keepsUnknownDTypes = true};
    try {
        return SafetensorsHeader(bytes, voiceRules).takeTensors();
    } catch (const SafetensorsHeader::Error& error) {
        throw voiceHeaderError(error, label);
    } catch (const platform::foundation::JsonError& error) {
        throw LoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(std::span<const uint8_t> bytes,
                                                                        std::string_view voiceName,
                                                                        int64_t modelLayers) {
    const auto tensors = parseSafetensors(bytes, voiceName);
    const std::string label = std::string(voiceName) + ".safetensors: ";

    constexpr std::string_view prefix = "transformer.layers.";
    std::map<int64_t, const SafetensorsHeader::Tensor*> caches;
    std::map<int64_t, const SafetensorsHeader::Tensor*> offsets;
    // Only names of the form "transformer.layers.<index>.self_attn/cache" or ".../offset" are
    // kept; all others are ignored. If two names parse to the same index, such as "+1" and "1",
    // the later one in the map's name order overwrites the earlier.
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

    // At least one layer is needed, so this is reported as expected 1, actual 0.
    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<int64_t> cacheIndices;
    std::vector<int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    // Every layer needs both a cache and an offset. For example, caches {0, 1} with offsets {0} is
    // refused.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " +
                                   describeList(cacheIndices) + ", offsets: " + describeList(offsetIndices) + ")");
    }
    // The map yields sorted, unique indices, so they are contiguous from 0 exactly when each
    // equals its position. For {0, 2}, the check fails at k = 1 with actual 2, and {-1, 0} fails
    // at k = 0.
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

    // The reader has refused negative dimensions already.
    const auto& firstShape = caches.at(0)->shape;
    // The expected shape is [2, 1, seq, 16, 64], and only the sequence length may vary.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64) {
        throw LoadError::malformed(label + "unexpected cache shape " + describeList(firstShape));
    }
    // The models' cache holds no more positions: a longer voice could never speak, so it is refused
    // here, before its layers are copied, not at its first synthesis.
    const int64_t seqLen = firstShape[2];
    if (seqLen > PocketTtsConstants::kvCacheMaxLen) {
        throw LoadError::invalidSize(label + "sequence length " + std::to_string(seqLen) + " exceeds the " +
                                         std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                                         " positions of the cache",
                                     PocketTtsConstants::kvCacheMaxLen, seqLen);
    }
    // Each position takes 2 * 16 * 64 * 4 = 8192 bytes, so a sequence length of 100 needs 819200.
    // seqLen is capped above, so the product cannot overflow, and a length of 0 needs 0 bytes.
    constexpr int64_t cacheBytesPerPosition = 2 * 16 * 64 * int64_t{sizeof(float)};
    const int64_t cacheBytes = seqLen * cacheBytesPerPosition;

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (const auto& [layer, cache] : caches) {
        const std::string layerText = std::to_string(layer);
        // Every layer must share layer 0's shape, so one byte count serves them all.
        if (cache->shape != firstShape) {
            throw LoadError::malformed(label + "cache shape mismatch at layer " + layerText + " (" +
                                       describeList(cache->shape) + " vs " + describeList(firstShape) + ")");
        }
        if (cache->dtype != "F32") {
            throw LoadError::malformed(label + "layer " + layerText + " cache dtype " + cache->dtype + " (want F32)");
        }
        // Each layer copies exactly what its shape holds, never a larger range it names.
        const int64_t cacheByteCount = cache->dataEnd - cache->dataStart;
        if (cacheByteCount != cacheBytes) {
            throw LoadError::invalidSize(label + "layer " + layerText + " cache holds " +
                                             std::to_string(cacheByteCount) + " bytes, its shape needs " +
                                             std::to_string(cacheBytes),
                                         cacheBytes, cacheByteCount);
        }
        // at() succeeds, because the offset indices equal the cache indices.
        const SafetensorsHeader::Tensor& offset = *offsets.at(layer);
        if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1}) {
            throw LoadError::malformed(label + "layer " + layerText + " offset shape/dtype unexpected (" +
                                       describeList(offset.shape) + ", " + offset.dtype + ")");
        }
        // A one-element I64 tensor takes exactly 8 bytes, which is what readInt64LittleEndian
        // reads.
        if (offset.dataEnd - offset.dataStart != 8) {
            throw LoadError::malformed(label + "layer " + layerText + " offset holds " +
                                       std::to_string(offset.dataEnd - offset.dataStart) + " bytes (want 8)");
        }
        // dataStart is used as an offset into the whole file's bytes. The floats are copied, so
        // the snapshot outlives the mapping, and layers are appended in ascending index order.
        snapshot.layers.push_back(
            {floatsOf(bytes.subspan(static_cast<size_t>(cache->dataStart), static_cast<size_t>(cacheByteCount))),
             readInt64LittleEndian(bytes.data() + offset.dataStart)});
    }
    return snapshot;
}

}  // namespace tessaro
