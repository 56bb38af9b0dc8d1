#include "speech/TTS/Magpie/Assets/MagpieConstantsLoader.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"
#include "speech/TTS/Magpie/Shared/NpyReader.h"

namespace tessaro {

namespace {

using platform::foundation::Json;

const AppLogger& constantsLogger() {
    static const AppLogger logger("MagpieConstantsLoader");
    return logger;
}

// An integer of the field's type under the key; nothing when absent, null, of another type or out
// of range.
template <typename T>
std::optional<T> constantsIntegerValue(const Json& object, const char* key) {
    try {
        return platform::foundation::decodeOptional<T>(object, key);
    } catch (const platform::foundation::DecodingError&) {
        return std::nullopt;
    }
}

// A size that the loaders use as a count must not be negative.
void readConstantsSize(const Json& object, const char* key, int& field) {
    const auto value = constantsIntegerValue<int>(object, key);
    if (!value) return;
    if (*value < 0) {
        throw MagpieError::invalidConstants("constants.json: \"" + std::string(key) + "\" is " +
                                            std::to_string(*value) + ", but a size cannot be negative");
    }
    field = *value;
}

void readConstantsId(const Json& object, const char* key, int32_t& field) {
    if (const auto value = constantsIntegerValue<int32_t>(object, key)) field = *value;
}

// The decoder passes its cache position as a half-precision number, which counts whole
// positions exactly only this far.
constexpr int maxCountablePositions = 2048;

// Caps on what the constants may size, with a wide margin over the shipped model (width 768 in
// 12 heads of 64, 12 layers, 8 codebooks of 2024 codes, 256 text tokens, 110 speaker positions).
constexpr int maxModelWidth = 4096;
constexpr int maxCodebooks = 64;
constexpr int maxCodesPerCodebook = 16384;
constexpr int maxTextTokens = 4096;
// The key/value caches of one chunk: keys and values, each with the back set the model writes
// into, of float16 per layer, position and channel, twice over with guidance. The shipped model
// takes 72 MiB of this, 288 MiB at the longest cache.
constexpr int64_t maxCacheBytesPerChunk = int64_t{512} << 20;

void requireConstantsSizeAtMost(const char* key, int value, int most, const std::string& why = "") {
    if (value > most) {
        throw MagpieError::invalidConstants("constants.json: \"" + std::string(key) + "\" is " +
                                            std::to_string(value) + ", but it must lie in 0..." +
                                            std::to_string(most) + why);
    }
}

// Everything below is sized from these before any model sees them, so they are held to what the
// decoder can use and to the caps above: its heads together span the model width, it names 12
// layers' outputs, and a position past the last countable one could not be addressed. The width
// itself is checked against the embedding files.
void requireDecoderGeometry(const MagpieModelConfig& config) {
    requireConstantsSizeAtMost("d_model", config.dModel, maxModelWidth);
    requireConstantsSizeAtMost("num_decoder_layers", config.numDecoderLayers, MagpieKvCache::maxNamedLayers,
                               ", the layers the decoder models name");
    requireConstantsSizeAtMost("num_codebooks", config.numCodebooks, maxCodebooks);
    requireConstantsSizeAtMost("num_codes_per_codebook", config.numCodesPerCodebook, maxCodesPerCodebook);
    if (config.maxCacheLength > maxCountablePositions) {
        throw MagpieError::invalidConstants(
            "constants.json: \"max_cache_length\" is " + std::to_string(config.maxCacheLength) +
            ", but the decoder's half-precision position counts at most " + std::to_string(maxCountablePositions));
    }
    requireConstantsSizeAtMost("max_text_length", config.maxTextLength, maxTextTokens);
    requireConstantsSizeAtMost("speaker_context_length", config.speakerContextLength, config.maxCacheLength,
                               ", the cache positions of \"max_cache_length\" that the speaker context fills");
    const int64_t span = static_cast<int64_t>(config.numHeads) * config.headDim;
    if (span != config.dModel) {
        throw MagpieError::invalidConstants("constants.json: \"num_heads\" " + std::to_string(config.numHeads) +
                                            " × \"head_dim\" " + std::to_string(config.headDim) + " is " +
                                            std::to_string(span) + ", but \"d_model\" is " +
                                            std::to_string(config.dModel));
    }
    // Only a width of 0 leaves one of these past the width.
    requireConstantsSizeAtMost("num_heads", config.numHeads, maxModelWidth);
    requireConstantsSizeAtMost("head_dim", config.headDim, maxModelWidth);
    const int64_t cacheBytes = int64_t{2} * config.numDecoderLayers * 4 * config.maxCacheLength * config.dModel *
                               static_cast<int64_t>(sizeof(uint16_t));
    if (cacheBytes > maxCacheBytesPerChunk) {
        throw MagpieError::invalidConstants(
            "constants.json: \"num_decoder_layers\" " + std::to_string(config.numDecoderLayers) +
            " × \"max_cache_length\" " + std::to_string(config.maxCacheLength) + " × \"d_model\" " +
            std::to_string(config.dModel) + " give key/value caches of " + std::to_string(cacheBytes) +
            " bytes per chunk with guidance, but they must lie in 0..." + std::to_string(maxCacheBytesPerChunk));
    }
}

MagpieModelConfig loadConfig(const std::filesystem::path& directory) {
    const auto path = directory / MagpieConstants::Files::constantsJson;
    MagpieModelConfig config;
    if (!std::filesystem::exists(path)) {
        constantsLogger().warning("constants.json missing; falling back to built-in defaults");
        return config;
    }
    Json object;
    try {
        object = platform::foundation::readJsonFile(path);
        if (!object.is_object()) {
            throw platform::foundation::DecodingError(platform::foundation::DecodingError::Kind::typeMismatch,
                                                      "constants.json");
        }
    } catch (const std::exception& error) {
        throw MagpieError::invalidConstants("constants.json: " + describeError(error));
    }
    readConstantsSize(object, "d_model", config.dModel);
    readConstantsSize(object, "num_decoder_layers", config.numDecoderLayers);
    readConstantsSize(object, "num_heads", config.numHeads);
    readConstantsSize(object, "head_dim", config.headDim);
    readConstantsSize(object, "num_codebooks", config.numCodebooks);
    readConstantsSize(object, "num_codes_per_codebook", config.numCodesPerCodebook);
    readConstantsSize(object, "max_cache_length", config.maxCacheLength);
    readConstantsSize(object, "max_text_length", config.maxTextLength);
    readConstantsId(object, "audio_bos_id", config.audioBosId);
    readConstantsId(object, "audio_eos_id", config.audioEosId);
    readConstantsSize(object, "speaker_context_length", config.speakerContextLength);
    requireDecoderGeometry(config);
    return config;
}

// Never throws: whatever is wrong with the metadata gives the id 0. An id beyond the 32-bit range
// counts as no integer, never truncated.
int32_t loadTextEosId(const std::filesystem::path& directory) {
    const auto path = directory / MagpieConstants::Files::tokenizerMetadataJson;
    try {
        if (!std::filesystem::exists(path)) return 0;
        const Json object = platform::foundation::readJsonFile(path);
        if (!object.is_object()) return 0;
        if (const auto id = constantsIntegerValue<int32_t>(object, "eos_token_id")) return *id;
        if (const auto id = constantsIntegerValue<int32_t>(object, "text_eos_id")) return *id;
    } catch (const std::exception&) {
        return 0;
    }
    return 0;
}

std::vector<float> loadConstantsArray(const std::filesystem::path& directory, const std::string& name,
                                      const std::vector<int64_t>& shape) {
    const auto path = directory / name;
    if (!std::filesystem::exists(path)) throw MagpieError::modelFileNotFound(name);
    auto array = NpyReader::read(path);
    array.assertShape(shape, name);
    return std::move(array.data);
}

}  // namespace

MagpieConstantsBundle MagpieConstantsLoader::load(const std::filesystem::path& directory) {
    MagpieConstantsBundle bundle;
    bundle.config = loadConfig(directory);
    const MagpieModelConfig& config = bundle.config;
    // Always the five shipped speakers, whatever the configuration says.
    for (int index = 0; index < MagpieConstants::numSpeakers; ++index) {
        bundle.speakerEmbeddings.push_back(loadConstantsArray(
            directory, MagpieConstants::Files::speakerEmbedding(index), {config.speakerContextLength, config.dModel}));
    }
    for (int codebook = 0; codebook < config.numCodebooks; ++codebook) {
        bundle.audioEmbeddings.push_back(loadConstantsArray(directory, MagpieConstants::Files::audioEmbedding(codebook),
                                                            {config.numCodesPerCodebook, config.dModel}));
    }
    bundle.textEosId = loadTextEosId(directory);
    constantsLogger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) +
                           " speakers × " + std::to_string(config.speakerContextLength) + "×" +
                           std::to_string(config.dModel) + ", " + std::to_string(bundle.audioEmbeddings.size()) +
                           " codebooks × " + std::to_string(config.numCodesPerCodebook) + "×" +
                           std::to_string(config.dModel) + ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

}  // namespace tessaro
