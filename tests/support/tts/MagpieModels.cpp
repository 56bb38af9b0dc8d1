#include "tests/support/tts/MagpieModels.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/ml/MultiArray.h"
#include "speech/Repo.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;

namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr int magpieModelLayers = 12;

MultiArrayDataType magpieDataType(const Json& parameters, const char* key, MultiArrayDataType fallback) {
    if (!parameters.contains(key)) return fallback;
    return platform::ml::dataTypeFromName(parameters.at(key).get<std::string>()).value();
}

DictionaryFeatureProvider magpieTextEncoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray tokens = requireArrayInput(input, "text_tokens");
    const MultiArray mask = requireArrayInput(input, "text_mask");
    const int64_t length = tokens.count();
    const int64_t width = parameters.at("dModel").get<int64_t>();
    MultiArray output({1, length, width}, MultiArrayDataType::float32);
    for (int64_t t = 0; t < length; ++t) {
        output.setValue({0, t, 0}, tokens.value(t));
        if (width > 1) output.setValue({0, t, 1}, mask.value(t));
    }
    return {{"encoder_output", output}};
}

// Writes "audio_embed" into each layer's key cache at the layer's position (the value cache gets
// its negation), returns position + 1, and a hidden state from the script: entry min(position,
// last) of "hidden", zeros when there is none.
DictionaryFeatureProvider magpieDecoderStep(const FeatureProvider& input, const Json& parameters) {
    const MultiArray embed = requireArrayInput(input, "audio_embed");
    const int64_t width = parameters.at("dModel").get<int64_t>();
    std::vector<platform::ml::DictionaryFeatureProvider::Entry> outputs;
    int64_t firstPosition = 0;
    for (int layer = 0; layer < magpieModelLayers; ++layer) {
        const std::string index = std::to_string(layer);
        MultiArray k = requireArrayInput(input, "cache_k" + index);
        MultiArray v = requireArrayInput(input, "cache_v" + index);
        const int64_t position = static_cast<int64_t>(requireArrayInput(input, "position" + index).value(0));
        if (layer == 0) firstPosition = position;
        MultiArray newK(k.shape(), MultiArrayDataType::float16);
        MultiArray newV(v.shape(), MultiArrayDataType::float16);
        platform::ml::copyElements(k, newK);
        platform::ml::copyElements(v, newV);
        const int64_t row = k.shape().at(2) * k.shape().at(3);
        if (position < 0 || position >= k.shape().at(1)) throw std::runtime_error("position past the cache");
        for (int64_t j = 0; j < std::min(row, width); ++j) {
            newK.setValue(position * row + j, embed.value(j));
            newV.setValue(position * row + j, -embed.value(j));
        }
        MultiArray newPosition({1}, MultiArrayDataType::float16);
        newPosition.setValue(0, static_cast<double>(position + 1));
        outputs.emplace_back(MagpieKvCache::cacheKOutputKeys[static_cast<size_t>(layer)], newK);
        outputs.emplace_back(MagpieKvCache::cacheVOutputKeys[static_cast<size_t>(layer)], newV);
        outputs.emplace_back(MagpieKvCache::positionOutputKeys[static_cast<size_t>(layer)], newPosition);
    }
    const int64_t hiddenSize = parameters.value("hiddenSize", width);
    MultiArray hidden({1, 1, hiddenSize}, magpieDataType(parameters, "hiddenDataType", MultiArrayDataType::float16));
    if (parameters.contains("hidden") && !parameters.at("hidden").empty()) {
        const Json& script = parameters.at("hidden");
        const int64_t last = static_cast<int64_t>(script.size()) - 1;
        const Json& entry = script.at(static_cast<size_t>(std::min(firstPosition, last)));
        for (int64_t j = 0; j < std::min<int64_t>(hiddenSize, static_cast<int64_t>(entry.size())); ++j) {
            hidden.setValue(j, entry.at(static_cast<size_t>(j)).get<double>());
        }
    }
    outputs.emplace_back(MagpieKvCache::decoderHiddenKey, hidden);
    return DictionaryFeatureProvider(std::move(outputs));
}

// Per layer i a [2, 1, cache, heads, headDim] array: the key half holds row t of "audio_embed"
// plus i at position t, the value half its negation; "alteredLayer" (default 0) may take another
// element type ("outputDataType") or shape ("outputShape").
DictionaryFeatureProvider magpieDecoderPrefill(const FeatureProvider& input, const Json& parameters) {
    const MultiArray embed = requireArrayInput(input, "audio_embed");
    const int64_t rows = embed.shape().at(1);
    const int64_t width = embed.shape().at(2);
    const int64_t cache = parameters.at("cache").get<int64_t>();
    const int64_t heads = parameters.at("heads").get<int64_t>();
    const int64_t headDim = parameters.at("headDim").get<int64_t>();
    const int altered = parameters.value("alteredLayer", 0);
    std::vector<platform::ml::DictionaryFeatureProvider::Entry> outputs;
    for (int layer = 0; layer < magpieModelLayers; ++layer) {
        std::vector<int64_t> shape{2, 1, cache, heads, headDim};
        MultiArrayDataType type = MultiArrayDataType::float16;
        if (layer == altered) {
            type = magpieDataType(parameters, "outputDataType", type);
            if (parameters.contains("outputShape")) shape = parameters.at("outputShape").get<std::vector<int64_t>>();
        }
        MultiArray output(shape, type);
        const int64_t row = heads * headDim;
        const int64_t half = output.count() / 2;
        for (int64_t t = 0; t < std::min(rows, cache); ++t) {
            for (int64_t j = 0; j < std::min(row, width); ++j) {
                const double value = embed.value({0, t, j}) + layer;
                if (t * row + j < half) {
                    output.setValue(t * row + j, value);
                    output.setValue(half + t * row + j, -value);
                }
            }
        }
        outputs.emplace_back(MagpieKvCache::prefillCacheOutputKeys[static_cast<size_t>(layer)], output);
    }
    return DictionaryFeatureProvider(std::move(outputs));
}

// For each window position j, samplesPerFrame samples equal to codebook 0's code there.
DictionaryFeatureProvider magpieNanocodec(const FeatureProvider& input, const Json& parameters) {
    const MultiArray tokens = requireArrayInput(input, "tokens");
    const int64_t window = tokens.shape().at(2);
    const int64_t samples = parameters.at("samplesPerFrame").get<int64_t>();
    MultiArray audio({1, window * samples}, MultiArrayDataType::float32);
    float* data = audio.data<float>();
    for (int64_t j = 0; j < window; ++j) {
        std::fill_n(data + j * samples, samples, static_cast<float>(tokens.value({0, 0, j})));
    }
    return {{"audio", audio}};
}

void registerMagpieKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        SyntheticBackend& backend = SyntheticBackend::install();
        backend.registerFunctionKind("magpieTextEncoder", magpieTextEncoder);
        backend.registerFunctionKind("magpieDecoderStep", magpieDecoderStep);
        backend.registerFunctionKind("magpieDecoderPrefill", magpieDecoderPrefill);
        backend.registerFunctionKind("magpieNanocodec", magpieNanocodec);
    });
}

std::vector<FeatureDescription> magpieInputs(const std::vector<std::string>& names) {
    std::vector<FeatureDescription> inputs;
    for (const auto& name : names) inputs.push_back(anyShapeArray(name));
    return inputs;
}

SyntheticModelDefinition magpieDefinition(const std::string& name, const MagpieBundleOptions& options) {
    const MagpieModelConfig& config = options.config;
    const auto f16 = MultiArrayDataType::float16;
    Json parameters{{"dModel", config.dModel},
                    {"cache", config.maxCacheLength},
                    {"heads", config.numHeads},
                    {"headDim", config.headDim},
                    {"samplesPerFrame", MagpieConstants::codecSamplesPerFrame}};
    if (name == "text_encoder.mlmodelc") {
        return {"magpieTextEncoder",
                modelDescription({FeatureDescription::multiArray("text_tokens", MultiArrayDataType::int32,
                                                                 {1, config.maxTextLength}),
                                  FeatureDescription::multiArray("text_mask", MultiArrayDataType::float32,
                                                                 {1, config.maxTextLength})},
                                 {anyShapeArray("encoder_output")}),
                parameters};
    }
    if (name == "decoder_step.mlmodelc") {
        std::vector<FeatureDescription> inputs = magpieInputs({"audio_embed", "encoder_output", "encoder_mask"});
        std::vector<FeatureDescription> outputs;
        const std::vector<int64_t> cacheShape{1, config.maxCacheLength, config.numHeads, config.headDim};
        for (size_t i = 0; i < magpieModelLayers; ++i) {
            for (const char* prefix : {"cache_k", "cache_v", "position"}) {
                inputs.push_back(anyShapeArray(prefix + std::to_string(i), f16));
            }
            outputs.push_back(FeatureDescription::multiArray(MagpieKvCache::cacheKOutputKeys[i], f16, cacheShape));
            outputs.push_back(FeatureDescription::multiArray(MagpieKvCache::cacheVOutputKeys[i], f16, cacheShape));
            outputs.push_back(FeatureDescription::multiArray(MagpieKvCache::positionOutputKeys[i], f16, {1}));
        }
        outputs.push_back(FeatureDescription::multiArray(MagpieKvCache::decoderHiddenKey, f16, {1, 1, config.dModel}));
        return {"magpieDecoderStep", modelDescription(inputs, outputs), parameters};
    }
    if (name == "decoder_prefill.mlmodelc") {
        std::vector<FeatureDescription> outputs;
        for (const char* key : MagpieKvCache::prefillCacheOutputKeys) outputs.push_back(anyShapeArray(key, f16));
        return {"magpieDecoderPrefill",
                modelDescription(magpieInputs({"audio_embed", "encoder_output", "encoder_mask"}), outputs), parameters};
    }
    // A nanocodec, windowed or legacy.
    const FeatureDescription tokens =
        options.nanocodecWindow > 0
            ? FeatureDescription::multiArray("tokens", MultiArrayDataType::int32,
                                             {1, config.numCodebooks, options.nanocodecWindow})
            : anyShapeArray("tokens", MultiArrayDataType::int32);
    return {"magpieNanocodec", modelDescription({tokens}, {anyShapeArray("audio")}), parameters};
}

}  // namespace

const std::vector<std::string>& magpieRequiredBundles() {
    static const std::vector<std::string> names{"text_encoder.mlmodelc", "decoder_step.mlmodelc",
                                                "nanocodec_decoder_v3.mlmodelc"};
    return names;
}

void writeMagpieBundles(const fs::path& folder, const std::vector<std::string>& names,
                        const MagpieBundleOptions& options) {
    registerMagpieKinds();
    for (const auto& name : names) {
        SyntheticModelDefinition definition = magpieDefinition(name, options);
        definition.parameters = withBundleParameters(definition.parameters, options.bundleParameters, name);
        if (const auto failure = options.failingLoads.find(name); failure != options.failingLoads.end()) {
            definition.parameters["failLoad"] = failure->second;
        }
        writeSyntheticBundle(folder, name, definition);
    }
}

std::string magpieTokenizerFileContents(const std::string& name) { return R"({"file": ")" + name + R"("})"; }

void writeMagpieRequiredAssets(const fs::path& repoDirectory, const MagpieBundleOptions& options) {
    writeMagpieBundles(repoDirectory, magpieRequiredBundles(), options);
    MagpieConstantsFolder constants;
    constants.config = options.config;
    writeMagpieConstantsFolder(repoDirectory / "constants", constants);
}

FakeRepository& publishMagpieRepository(FakeRepositoryService& service, const fs::path& staging,
                                        const MagpieRepositoryOptions& options) {
    const fs::path folder = staging / "magpie-repository";
    fs::remove_all(folder);
    writeMagpieRequiredAssets(folder, options.bundles);
    std::vector<std::string> optional = options.extraNanocodecs;
    if (options.includePrefill) optional.push_back("decoder_prefill.mlmodelc");
    writeMagpieBundles(folder, optional, options.bundles);
    for (const MagpieLanguage language : options.tokenizerLanguages) {
        for (const auto& name : MagpieTokenizerFiles::files(language)) {
            writeFileContents(folder / "tokenizer" / name, magpieTokenizerFileContents(name));
        }
    }
    const Repo repo = Repo::magpieTts;
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
