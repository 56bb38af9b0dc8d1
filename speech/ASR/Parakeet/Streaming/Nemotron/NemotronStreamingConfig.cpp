/*
 * Reads a bundle's metadata.json into NemotronStreamingConfig: each known key replaces its default
 * only when its value is an integral number, or an array of them for the two cache shapes.
 * validate then refuses any geometry the recognizer could not build arrays from. The helpers
 * convert JSON numbers to int64 without overflow, and every refusal goes through one throwing
 * helper, so the message names the key and its value.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

namespace {

using platform::foundation::Json;

// An integral JSON number that fits 64 bits; anything else is not usable.
std::optional<int64_t> nemotronIntegral(const Json& value) {
    // An unsigned value above INT64_MAX, such as 2^63, is refused instead of wrapping negative in
    // get<int64_t>.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<int64_t>();
    }
    // A float counts only when it is whole: 112.0 gives 112, while 112.5 and NaN give nothing,
    // because NaN never equals its own trunc.
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // [-2^63, 2^63) is exactly representable at both ends.
    if (number != std::trunc(number) || !(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

void readNemotronInteger(const Json& object, const char* key, int64_t& field) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    // An unusable value is skipped without an error, so the default stays and validate is the only
    // check it meets.
    if (const auto number = nemotronIntegral(*found)) field = *number;
}

void readNemotronShape(const Json& object, const char* key, std::vector<int64_t>& field) {
    const auto found = object.find(key);
    // A shape is all or nothing: one non-integral element, as in [1, 24, 70.5, 1024], returns
    // before the assignment and keeps the whole default shape.
    if (found == object.end() || !found->is_array()) return;
    std::vector<int64_t> shape;
    shape.reserve(found->size());
    for (const Json& element : *found) {
        const auto number = nemotronIntegral(element);
        if (!number) return;
        shape.push_back(*number);
    }
    field = std::move(shape);
}

[[noreturn]] void refuseNemotronValue(const std::string& what) {
    throw ASRError::processingFailed("Invalid metadata.json value: " + what);
}

void requireNemotronPositive(const char* key, int64_t value) {
    if (value <= 0) refuseNemotronValue(std::string(key) + " " + std::to_string(value) + " is not positive");
}

std::string nemotronShapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    return text + "]";
}

// Elements of an array of this shape; every dimension positive and the product bounded.
void requireNemotronArray(const char* what, const std::vector<int64_t>& shape) {
    if (shape.empty()) refuseNemotronValue(std::string(what) + " has no dimensions");
    int64_t elements = 1;
    for (const int64_t dimension : shape) {
        if (dimension <= 0) refuseNemotronValue(std::string(what) + " " + nemotronShapeText(shape) + " has a dimension that is not positive");
        // Comparing with max / elements before multiplying keeps the product from overflowing
        // int64; the default channel shape [1, 24, 70, 1024] reaches 1,720,320 and passes the 2^26
        // limit.
        if (dimension > NemotronStreamingConfig::maxArrayElements / elements) {
            refuseNemotronValue(std::string(what) + " " + nemotronShapeText(shape) + " has more than " +
                                std::to_string(NemotronStreamingConfig::maxArrayElements) + " elements");
        }
        elements *= dimension;
    }
}

}  // namespace

// Missing keys keep the member defaults, so a bare {} yields the default geometry, which passes
// validate.
NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& metadataFile) {
    const Json json = platform::foundation::readJsonFile(metadataFile);
    if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    readNemotronInteger(json, "sample_rate", sampleRate);
    readNemotronInteger(json, "mel_features", melFeatures);
    readNemotronInteger(json, "chunk_mel_frames", chunkMelFrames);
    readNemotronInteger(json, "chunk_ms", chunkMs);
    readNemotronInteger(json, "pre_encode_cache", preEncodeCache);
    readNemotronInteger(json, "total_mel_frames", totalMelFrames);
    readNemotronInteger(json, "vocab_size", vocabSize);
    readNemotronInteger(json, "blank_idx", blankIdx);
    readNemotronInteger(json, "encoder_dim", encoderDim);
    readNemotronInteger(json, "decoder_hidden", decoderHidden);
    readNemotronInteger(json, "decoder_layers", decoderLayers);
    readNemotronShape(json, "cache_channel_shape", cacheChannelShape);
    readNemotronShape(json, "cache_time_shape", cacheTimeShape);
    validate();
}

// Only fields that size arrays or become token ids are checked; sampleRate, vocabSize, encoderDim
// and chunkMs pass whatever they hold.
void NemotronStreamingConfig::validate() const {
    requireNemotronPositive("mel_features", melFeatures);
    requireNemotronPositive("chunk_mel_frames", chunkMelFrames);
    requireNemotronPositive("total_mel_frames", totalMelFrames);
    requireNemotronPositive("decoder_hidden", decoderHidden);
    requireNemotronPositive("decoder_layers", decoderLayers);
    if (preEncodeCache < 0) refuseNemotronValue("pre_encode_cache " + std::to_string(preEncodeCache) + " is negative");
    // The encoder input puts the carried frames before the chunk's, so totalMelFrames must leave
    // room for them; with the defaults 121 = 9 carried + 112 chunk frames.
    if (totalMelFrames < preEncodeCache) {
        refuseNemotronValue("total_mel_frames " + std::to_string(totalMelFrames) + " is below pre_encode_cache " +
                            std::to_string(preEncodeCache));
    }
    // The blank id is stored as the int32 last token of the decoding state and compared with joint
    // output ids, so it must fit 32 bits.
    if (blankIdx < std::numeric_limits<int32_t>::min() || blankIdx > std::numeric_limits<int32_t>::max()) {
        refuseNemotronValue("blank_idx " + std::to_string(blankIdx) + " does not fit 32 bits");
    }
    // These are the arrays built from scalars: the chunk's samples (1 × 112 × 160 = 17,920 with
    // the defaults), the padded encoder input and the h and c states.
    requireNemotronArray("chunk audio", {1, chunkMelFrames, samplesPerMelFrame});
    requireNemotronArray("encoder mel input", {1, melFeatures, totalMelFrames});
    requireNemotronArray("prediction-network state", {decoderLayers, 1, decoderHidden});
    requireNemotronArray("cache_channel_shape", cacheChannelShape);
    requireNemotronArray("cache_time_shape", cacheTimeShape);
}

}  // namespace tessaro
