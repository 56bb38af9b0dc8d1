/*
 * Provides a synthetic Cohere encoder and decoder for tests. writeCohereModelSet registers both
 * model kinds with the synthetic backend once, then writes bundles whose parameters drive them,
 * plus a vocabulary file. The decoder logs what every prediction receives into a process-wide list
 * guarded by its own mutex; tests read that list with cohereDecoderCalls and reset it with
 * clearCohereDecoderCalls. Cache outputs carry position markers in their first element, so a test
 * can check that each step is fed the caches of the step before.
 */
#include "tests/support/cohere/CohereModels.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::cohere {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::FeatureType;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

namespace {

// One k cache and one v cache per decoder layer.
constexpr auto cohereTestCacheCount = static_cast<size_t>(2 * CohereAsrConfig::numDecoderLayers);

std::mutex& cohereCallMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<CohereDecoderCall>& cohereCallLog() {
    static std::vector<CohereDecoderCall> calls;
    return calls;
}

// Even indices name k caches and odd ones v caches, of layer index / 2: index 5 gives "v_cache_2".
std::string cohereTestCacheName(size_t index) {
    return std::string(index % 2 == 0 ? "k_cache_" : "v_cache_") + std::to_string(index / 2);
}

// value() throws std::bad_optional_access when the named type is unknown.
MultiArrayDataType cohereTypeNamed(const Json& parameters, const char* key) {
    return platform::ml::dataTypeFromName(parameters.at(key).get<std::string>()).value();
}

class CohereSyntheticEncoder final : public ModelEngine {
public:
    explicit CohereSyntheticEncoder(const Json& parameters)
        : frames_(parameters.at("frames").get<int64_t>()),
          width_(parameters.at("width").get<int64_t>()),
          rank_(parameters.at("rank").get<int64_t>()) {}

    // Both inputs must be present but are not read, so every call returns the same output. Rank 1
    // flattens the result to frames * width values, and any other rank gives [1, frames, width];
    // values are laid out frame by frame either way.
    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        requireArrayInput(input, "input_features");
        requireArrayInput(input, "feature_length");
        std::vector<int64_t> shape = rank_ == 1 ? std::vector<int64_t>{frames_ * width_}
                                                : std::vector<int64_t>{1, frames_, width_};
        MultiArray hidden(shape, MultiArrayDataType::float32);
        float* data = hidden.data<float>();
        for (int64_t i = 0; i < frames_; ++i) {
            for (int64_t j = 0; j < width_; ++j) data[i * width_ + j] = cohereHiddenValue(i, j);
        }
        return {{"hidden_states", hidden}};
    }

private:
    int64_t frames_;
    int64_t width_;
    int64_t rank_;
};

class CohereSyntheticDecoder final : public ModelEngine {
public:
    explicit CohereSyntheticDecoder(const Json& parameters)
        : scripts_(parameters.at("scripts").get<std::vector<std::vector<int32_t>>>()),
          scoreCount_(parameters.at("scoreCount").get<int64_t>()),
          scoreType_(cohereTypeNamed(parameters, "scoreType")),
          cacheType_(cohereTypeNamed(parameters, "cacheType")) {}

    // The mask and id inputs are copied into the call record before locking. The counters, cache
    // sets and lastOutputs_ below are shared across calls, so predict takes mutex_ for the rest of
    // the call even though it is const.
    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        CohereDecoderCall call;
        call.inputId = requireArrayInput(input, "input_id").data<int32_t>()[0];
        call.positionId = requireArrayInput(input, "position_id").data<int32_t>()[0];
        requireArrayInput(input, "encoder_hidden_states");
        const MultiArray mask = requireArrayInput(input, "attention_mask");
        call.maskType = mask.dataType();
        call.attentionMaskShape = mask.shape();
        call.attentionMask = multiArrayValues(mask);
        call.crossAttentionMask = multiArrayValues(requireArrayInput(input, "cross_attention_mask"));

        const std::lock_guard lock(mutex_);
        // A call at position 0 starts a new decoding.
        if (call.positionId == 0) ++decodings_;
        for (size_t i = 0; i < cohereTestCacheCount; ++i) {
            const MultiArray cache = requireArrayInput(input, cohereTestCacheName(i));
            call.cacheType = cache.dataType();
            call.cacheMarkers.push_back(cache.value(0));
            // True only when the given array is the very object this decoder returned for that
            // cache at its previous call, not merely one with equal contents.
            call.cachesAreLastOutputs.push_back(i < lastOutputs_.size() && cache.isSameObject(lastOutputs_[i]));
        }
        {
            const std::lock_guard logLock(cohereCallMutex());
            cohereCallLog().push_back(call);
        }

        // Decoding d uses script d - 1, and every decoding past the last script reuses the last
        // one: with two scripts, the third decoding reads scripts[1].
        const auto& script = scripts_.empty() ? std::vector<int32_t>{}
                                              : scripts_[std::min(scripts_.size(), decodings_) - 1];
        const auto position = static_cast<size_t>(call.positionId);
        // Example: script {100, 101} gives 100 at position 0, 101 at position 1, and the end token
        // from position 2 on.
        const int32_t winner =
            position < script.size() ? script[position] : CohereAsrConfig::SpecialTokens::eosToken;
        MultiArray logits({1, 1, scoreCount_}, scoreType_);
        // A winner outside [0, scoreCount) leaves every score at 0.
        if (winner >= 0 && winner < scoreCount_) logits.setValue(winner, 1.0);

        DictionaryFeatureProvider output{{"logits", logits}};
        // Two sets of caches taken in turn: never the set this call was given, and no new
        // megabytes per step.
        auto& caches = cacheSets_[calls_++ % 2];
        // Each set is allocated at full maxSeqLen size on first use only; later calls rewrite just
        // the first element.
        if (caches.empty()) {
            for (size_t i = 0; i < cohereTestCacheCount; ++i) {
                caches.emplace_back(std::vector<int64_t>{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                                         CohereAsrConfig::headDim},
                                    cacheType_);
            }
        }
        for (size_t i = 0; i < cohereTestCacheCount; ++i) {
            // Example: position 3 and cache 5 give the marker 3 * 16 + 5 + 1 = 54.
            caches[i].setValue(0, cohereCacheMarker(call.positionId, static_cast<int64_t>(i)));
            output.set(cohereTestCacheName(i) + "_out", caches[i]);
        }
        lastOutputs_ = caches;
        return output;
    }

private:
    std::vector<std::vector<int32_t>> scripts_;
    int64_t scoreCount_;
    MultiArrayDataType scoreType_;
    MultiArrayDataType cacheType_;
    mutable std::mutex mutex_;
    mutable size_t decodings_ = 0;
    mutable std::vector<MultiArray> lastOutputs_;
    mutable std::array<std::vector<MultiArray>, 2> cacheSets_;
    mutable size_t calls_ = 0;
};

// call_once keeps repeated model-set writes, from any thread, from registering the kinds twice.
void registerCohereKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind("cohereEncoder", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<CohereSyntheticEncoder>(request.parameters);
        });
        backend.registerKind("cohereDecoder", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<CohereSyntheticDecoder>(request.parameters);
        });
    });
}

}  // namespace

// Example: frame 2, column 3 gives 2 + 0.75 = 2.75.
float cohereHiddenValue(int64_t frame, int64_t column) { return static_cast<float>(frame) + 0.25f * static_cast<float>(column); }

double cohereCacheMarker(int64_t position, int64_t cacheIndex) {
    // Whole numbers up to 1728: exact in half precision.
    return static_cast<double>(position * 16 + cacheIndex + 1);
}

const std::map<int64_t, std::string>& cohereTestVocabulary() {
    static const std::map<int64_t, std::string> vocabulary = {
        {0, "<unk>"},
        {1, "<|nospeech|>"},
        {2, "<pad>"},
        {3, "<|endoftext|>"},
        {4, "<|startoftranscript|>"},
        {5, "<|pnc|>"},
        {helloId, "\xE2\x96\x81hello"},
        {worldId, "\xE2\x96\x81world"},
        {plainId, "x"},
        {nonHexId, "<0xZG>"},
        {controlId, "<|nocaps|>"},
        {euroFirstId, "<0xE2>"},
        {euroSecondId, "<0x82>"},
        {euroThirdId, "<0xAC>"},
    };
    return vocabulary;
}

fs::path writeCohereModelSet(const fs::path& folder, const CohereModelOptions& options) {
    registerCohereKinds();
    // Each bundle gets the extra parameters that the options hold for its file name.
    const auto write = [&](const std::string& fileName, SyntheticModelDefinition definition) {
        definition.parameters = withBundleParameters(definition.parameters, options.bundleParameters, fileName);
        writeSyntheticBundle(folder, fileName, definition);
    };
    if (options.writeEncoder) {
        write("cohere_encoder.mlmodelc",
              {"cohereEncoder",
               modelDescription({anyShapeArray("input_features"), anyShapeArray("feature_length", MultiArrayDataType::int32)},
                                {anyShapeArray("hidden_states")}),
               Json{{"frames", options.encoderFrames},
                    {"width", options.encoderWidth},
                    {"rank", options.hiddenRank},
                    {"record", true}}});
    }
    const MultiArrayDataType cacheType =
        options.cache == CacheDeclaration::float32 ? MultiArrayDataType::float32 : MultiArrayDataType::float16;
    std::vector<FeatureDescription> inputs = {
        anyShapeArray("input_id", MultiArrayDataType::int32), anyShapeArray("position_id", MultiArrayDataType::int32),
        anyShapeArray("encoder_hidden_states"), anyShapeArray("cross_attention_mask", cacheType),
        anyShapeArray("attention_mask", cacheType)};
    std::vector<FeatureDescription> outputs = {anyShapeArray("logits", options.scoreType)};
    // With absent, the continue skips both the input and the "_out" output of k_cache_0. With
    // notAnArray, only its input becomes a double scalar and its output stays an array.
    for (size_t i = 0; i < cohereTestCacheCount; ++i) {
        const std::string name = cohereTestCacheName(i);
        if (i == 0 && options.cache == CacheDeclaration::absent) continue;
        if (i == 0 && options.cache == CacheDeclaration::notAnArray) {
            inputs.push_back(FeatureDescription::scalar(name, FeatureType::double_));
        } else {
            inputs.push_back(anyShapeArray(name, cacheType));
        }
        outputs.push_back(anyShapeArray(name + "_out", cacheType));
    }
    write(CoherePipeline::compiledFileName(options.variant),
          {"cohereDecoder", modelDescription(std::move(inputs), std::move(outputs)),
           Json{{"scripts", options.scripts},
                {"scoreCount", options.scoreCount},
                {"scoreType", platform::ml::dataTypeName(options.scoreType)},
                {"cacheType", platform::ml::dataTypeName(cacheType)}}});
    // An empty vocabularyJson means the test vocabulary, written with the ids as string keys; any
    // other text is written unchanged.
    std::string vocabulary = options.vocabularyJson;
    if (vocabulary.empty()) {
        Json object = Json::object();
        for (const auto& [id, piece] : cohereTestVocabulary()) object[std::to_string(id)] = piece;
        vocabulary = platform::foundation::writeJson(object);
    }
    writeFileContents(folder / "vocab.json", vocabulary);
    return folder;
}

// Returns a copy taken under the lock, so a test can read it while decoder calls run.
std::vector<CohereDecoderCall> cohereDecoderCalls() {
    const std::lock_guard lock(cohereCallMutex());
    return cohereCallLog();
}

void clearCohereDecoderCalls() {
    const std::lock_guard lock(cohereCallMutex());
    cohereCallLog().clear();
}

CohereMelSpectrogram::Config cohereTestMelConfig() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / 16777216.0f, 1e-5f};
}

}  // namespace tessaro::testing::cohere
