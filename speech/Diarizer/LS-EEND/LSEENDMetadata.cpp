#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "platform/foundation/Json.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"

namespace tessaro {

namespace {

using platform::foundation::Json;

// Largest value any one dimension may take, and the most elements one array or queue chunk sized
// from the dimensions may hold (256 MiB of floats).
constexpr int64_t maxMetadataDimension = int64_t{1} << 20;
constexpr int64_t maxMetadataElements = int64_t{1} << 26;

// "enc_n_layers" → "encNLayers"; a key without underscores stays as it is.
std::string camelCaseKey(const std::string& key) {
    std::string result;
    bool upperNext = false;
    for (const char c : key) {
        if (c == '_') {
            upperNext = !result.empty();
            continue;
        }
        result += upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upperNext = false;
    }
    return result;
}

// Fields as (key, member) pairs, in declaration order, so decoding, encoding and checking share one list.
template <typename Metadata, typename Visit>
void forEachIntegerField(Metadata& metadata, Visit&& visit) {
    visit("chunkSize", metadata.chunkSize);
    visit("maxSpeakers", metadata.maxSpeakers);
    visit("sampleRate", metadata.sampleRate);
    visit("maxNspks", metadata.maxNspks);
    visit("hopLength", metadata.hopLength);
    visit("winLength", metadata.winLength);
    visit("nMels", metadata.nMels);
    visit("contextSize", metadata.contextSize);
    visit("subsampling", metadata.subsampling);
    visit("convDelay", metadata.convDelay);
    visit("nUnits", metadata.nUnits);
    visit("nHeads", metadata.nHeads);
    visit("encNLayers", metadata.encNLayers);
    visit("decNLayers", metadata.decNLayers);
    visit("convKernelSize", metadata.convKernelSize);
}

[[noreturn]] void throwOutOfBounds(const std::string& field, const std::string& rule) {
    throw LSEENDError::initializationFailed("LS-EEND metadata field " + field + " " + rule);
}

// The product of the factors, or a throw naming the array when it passes maxMetadataElements.
void requireElementCount(const char* what, std::initializer_list<int64_t> factors) {
    int64_t count = 1;
    for (const int64_t factor : factors) {
        if (factor != 0 && count > maxMetadataElements / factor) {
            throwOutOfBounds(what, "needs more than " + std::to_string(maxMetadataElements) + " elements");
        }
        count *= factor;
    }
}

}  // namespace

int64_t LSEENDMetadata::nFFT() const {
    int64_t size = 1;
    while (size < winLength && size <= std::numeric_limits<int64_t>::max() / 2) size *= 2;
    return size;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view jsonText) {
    const Json raw = platform::foundation::readJson(jsonText);
    Json object = Json::object();
    if (raw.is_object()) {
        for (const auto& [key, value] : raw.items()) object[camelCaseKey(key)] = value;
    } else {
        object = raw;  // decodeRequired names the problem
    }
    LSEENDMetadata metadata;
    forEachIntegerField(metadata, [&](const char* key, int64_t& field) {
        field = platform::foundation::decodeRequired<int64_t>(object, key);
    });
    metadata.frameDurationSeconds = platform::foundation::decodeRequired<float>(object, "frameDurationSeconds");
    return metadata;
}

std::string LSEENDMetadata::encode() const {
    Json object = Json::object();
    object["chunkSize"] = chunkSize;
    object["frameDurationSeconds"] = platform::foundation::jsonNumber(frameDurationSeconds);
    forEachIntegerField(*this, [&](const char* key, const int64_t& field) { object[key] = field; });
    return platform::foundation::writeJson(object);
}

void LSEENDMetadata::validate() const {
    // These divide or size queues and arrays, so zero is as wrong as a negative value.
    static const std::initializer_list<const char*> atLeastOne = {
        "chunkSize", "subsampling", "hopLength", "winLength", "nMels", "nHeads", "maxSpeakers", "sampleRate"};
    forEachIntegerField(*this, [&](const char* key, const int64_t& field) {
        int64_t lowest = 0;
        for (const char* name : atLeastOne) {
            if (std::string_view(name) == key) lowest = 1;
        }
        if (field < lowest || field > maxMetadataDimension) {
            throwOutOfBounds(key, "(" + std::to_string(field) + ") must lie in " + std::to_string(lowest) + "..." +
                                      std::to_string(maxMetadataDimension));
        }
    });
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        throwOutOfBounds("frameDurationSeconds", "must be a positive number of seconds");
    }
    // Both queues need a right context of at least zero rows.
    if (contextSize < subsampling - 1) throwOutOfBounds("contextSize", "must be at least subsampling - 1");
    if (hopLength > nFFT() / 2) throwOutOfBounds("hopLength", "must be at most half the FFT size");
    requireElementCount("encRetKv", {encNLayers, nHeads, headDim(), headDim()});
    requireElementCount("encConvCache", {encNLayers, convKernelSize, nUnits});
    requireElementCount("cnnWindow", {nUnits, 2 * convDelay});
    requireElementCount("decRetKv", {decNLayers, maxNspks, nHeads, headDim(), headDim()});
    requireElementCount("melFeatures", {melFrames(), nMels});
    requireElementCount("chunkSize", {chunkSize, subsampling, hopLength, 2});
    requireElementCount("probs", {chunkSize, maxSpeakers});
}

}  // namespace tessaro
