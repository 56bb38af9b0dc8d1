#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "platform/foundation/Json.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

namespace {

using platform::foundation::Json;

// Largest value any one dimension may take, and the most elements (or samples) any one array,
// queue chunk, filterbank or silence flush sized from the dimensions may hold: 64 MiB of floats.
// Real bundles stay below 2^20 in every one of them.
constexpr int64_t maxMetadataDimension = int64_t{1} << 20;
constexpr int64_t maxMetadataElements = int64_t{1} << 24;

// What one second of audio at the model's rate may cost: elements through the spectrogram and
// into the model's inputs, model steps, and speaker values, which the timeline binarises and by
// default keeps. A real bundle (16 kHz, hop 160, window 400, 23 bands, chunks of 10 × 10 frames)
// needs about 56,000 elements, one step and 10 values per speaker a second; within these a small
// model keeps ahead of real time and the timeline grows by at most 64 KiB a second.
constexpr int64_t maxElementsPerAudioSecond = int64_t{1} << 23;
constexpr int64_t maxStepsPerAudioSecond = 1000;
constexpr int64_t maxSpeakerValuesPerAudioSecond = int64_t{1} << 14;
// The longest end-of-stream silence, and the longest audio chunk the end of a stream is padded to,
// in seconds of audio at the model's rate: a real bundle's are about one each.
constexpr int64_t maxEndOfStreamAudioSeconds = 60;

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

// Throws, naming what is sized and the fields it is sized from, when the product of the factors
// passes maxMetadataElements.
void requireElementCount(const char* what, std::initializer_list<int64_t> factors) {
    int64_t count = 1;
    for (const int64_t factor : factors) {
        if (factor != 0 && count > maxMetadataElements / factor) {
            throw LSEENDError::initializationFailed("LS-EEND metadata gives " + std::string(what) + " more than " +
                                                    std::to_string(maxMetadataElements) + " elements");
        }
        count *= factor;
    }
}

// Throws, naming what is counted and the fields it is counted from, when `count` for every
// `samples` samples comes to more than `limit` per second of audio at `sampleRate`. Every factor is
// bounded by the time this runs, so the product cannot overflow.
void requirePerAudioSecond(const char* what, const char* unit, int64_t count, int64_t samples, int64_t sampleRate,
                           int64_t limit) {
    const int64_t perSecond = (count * sampleRate + samples - 1) / samples;
    if (perSecond > limit) {
        throw LSEENDError::initializationFailed("LS-EEND metadata gives " + std::string(what) + " " +
                                                std::to_string(perSecond) + " " + unit +
                                                " per second of audio, more than " + std::to_string(limit));
    }
}

// Throws, naming what is counted and the fields it is counted from, when `samples` is more than
// maxEndOfStreamAudioSeconds of audio at `sampleRate`.
void requireAtMostAMinute(const char* what, int64_t samples, int64_t sampleRate) {
    const int64_t limit = maxEndOfStreamAudioSeconds * sampleRate;
    if (samples > limit) {
        throw LSEENDError::initializationFailed("LS-EEND metadata gives " + std::string(what) + " " +
                                                std::to_string(samples) + " samples, more than " +
                                                std::to_string(limit) + ", " + std::to_string(maxEndOfStreamAudioSeconds) +
                                                " seconds of audio at sampleRate " + std::to_string(sampleRate));
    }
}

// Elements of a state tensor's innermost row in its aligned memory, padded to whole tiles.
int64_t paddedRow(int64_t elements) {
    constexpr int64_t tile = ANEMemoryUtils::aneTileSize;
    return (elements + tile - 1) / tile * tile;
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

int64_t LSEENDMetadata::flushSampleCount() const {
    return hopLength * (contextSize + convDelay * subsampling) + nFFT() / 2;
}

void LSEENDMetadata::validate() const {
    // These divide or size queues and arrays, so zero is as wrong as a negative value. The audio
    // queue's context (nFFT / 2 before a chunk, nFFT / 2 − hopLength after it) gives every audio
    // chunk exactly its chunkSize × subsampling feature frames only for an even FFT size, so the
    // window needs two samples at least.
    static const std::initializer_list<std::pair<const char*, int64_t>> lowestValues = {
        {"chunkSize", 1}, {"subsampling", 1}, {"hopLength", 1},   {"winLength", 2},
        {"nMels", 1},     {"nHeads", 1},      {"maxSpeakers", 1}, {"sampleRate", 1}};
    forEachIntegerField(*this, [&](const char* key, const int64_t& field) {
        int64_t lowest = 0;
        for (const auto& [name, value] : lowestValues) {
            if (std::string_view(name) == key) lowest = value;
        }
        if (field < lowest || field > maxMetadataDimension) {
            throwOutOfBounds(key, "(" + std::to_string(field) + ") must lie in " + std::to_string(lowest) + "..." +
                                      std::to_string(maxMetadataDimension));
        }
    });
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        throwOutOfBounds("frameDurationSeconds", "must be a positive number of seconds");
    }
    // The feature queue's right context (contextSize − subsampling + 1), and its whole context,
    // may be below zero: its windows are then shorter than the chunks between them, which is what
    // the model reads. The audio queue's context is checked below, after what the sizes cost. With every
    // dimension at most 2^20 none of the products below overflows before it is checked.
    // The state tensors as their aligned memory holds them (encRetScale and decRetScale, a padded
    // row per layer, stay within the bound anyway).
    requireElementCount("encRetKv (encNLayers × nHeads × headDim²)",
                        {encNLayers, nHeads, headDim(), paddedRow(headDim())});
    requireElementCount("encConvCache (encNLayers × convKernelSize × nUnits)",
                        {encNLayers, convKernelSize, paddedRow(nUnits)});
    requireElementCount("cnnWindow (nUnits × 2 convDelay)", {nUnits, paddedRow(2 * convDelay)});
    requireElementCount("decRetKv (decNLayers × maxNspks × nHeads × headDim²)",
                        {decNLayers, maxNspks, nHeads, headDim(), paddedRow(headDim())});
    requireElementCount("the feature window (melFrames × nMels)", {melFrames(), nMels});
    requireElementCount("probs (chunkSize × maxSpeakers)", {chunkSize, maxSpeakers});
    // Each queue reserves two chunks with their context.
    requireElementCount("the audio queue (2 × chunkSize × subsampling × hopLength)",
                        {chunkSize, subsampling, hopLength, 2});
    requireElementCount("the feature queue (2 × chunkSize × subsampling × nMels)", {chunkSize, subsampling, nMels, 2});
    requireElementCount("the mel filterbank (nMels × (nFFT of winLength / 2 + 1))", {nMels, nFFT() / 2 + 1});
    constexpr const char* silence =
        "the end-of-stream silence (hopLength × (contextSize + convDelay × subsampling) + nFFT / 2)";
    requireElementCount(silence, {flushSampleCount()});
    requireElementCount("the features of the end-of-stream silence (nMels per hopLength of it)",
                        {flushSampleCount() / hopLength + 1, nMels});
    // Ending a stream feeds the silence through like any audio, then pads it to a whole chunk, and
    // by whole chunks more where a feature window reaches past its chunk (less than the silence and
    // a chunk); with the work per second bounded below, a silence and a chunk of at most a minute
    // each bound what ending a stream costs.
    const int64_t outputFrameSamples = hopLength * subsampling;
    const int64_t stepSamples = outputFrameSamples * chunkSize;
    requireAtMostAMinute(silence, flushSampleCount(), sampleRate);
    requireAtMostAMinute("the audio chunk (hopLength × subsampling × chunkSize)", stepSamples, sampleRate);
    // The audio queue's whole context (nFFT − hopLength samples) must be at least zero, or each
    // window would end before the next one starts and the samples between them would be skipped.
    if (hopLength > nFFT()) {
        throwOutOfBounds("hopLength", "(" + std::to_string(hopLength) + ") must lie in 1..." +
                                          std::to_string(nFFT()) + ", the FFT size of winLength " +
                                          std::to_string(winLength));
    }
    requirePerAudioSecond("the spectrogram (nFFT + nMels per hopLength)", "elements", nFFT() + nMels, hopLength,
                          sampleRate, maxElementsPerAudioSecond);
    requirePerAudioSecond("the model (a step per hopLength × subsampling × chunkSize)", "steps", 1, stepSamples,
                          sampleRate, maxStepsPerAudioSecond);
    requirePerAudioSecond("the feature windows (melFrames × nMels per step)", "elements", melFrames() * nMels,
                          stepSamples, sampleRate, maxElementsPerAudioSecond);
    requirePerAudioSecond("the speaker probabilities (maxSpeakers per hopLength × subsampling)", "values",
                          maxSpeakers, outputFrameSamples, sampleRate, maxSpeakerValuesPerAudioSecond);
}

}  // namespace tessaro
