/*
 * Builds synthetic Magpie model bundles, the files around them and a controllable nanocodec for
 * tests. writeMagpieBundles registers the five function kinds with the synthetic backend once,
 * asks magpieDefinition for each bundle's kind, description and geometry parameters, layers the
 * caller's per-bundle parameters and any load failure on top, and writes the bundle.
 * writeScriptedMagpieRepository makes decoding predictable: the decoder step returns a one-hot
 * hidden state chosen by cache position and first text token, scriptedMagpieCodeWeights turn that
 * channel into fixed codes, and the nanocodec turns codebook 0's codes into sample values.
 * MagpieNanocodecControl shares one locked State with its two prediction hooks.
 */
#include "tests/support/tts/MagpieModels.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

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

// Every synthetic decoder has twelve layers whatever config.numDecoderLayers says;
// scriptedMagpieConfig sets the config to match, and the loops index MagpieKvCache's key arrays by
// layers 0 to 11.
constexpr int magpieModelLayers = 12;

// An absent key gives the fallback; a present key whose name does not resolve makes value() fail
// instead of falling back.
MultiArrayDataType magpieDataType(const Json& parameters, const char* key, MultiArrayDataType fallback) {
    if (!parameters.contains(key)) return fallback;
    return platform::ml::dataTypeFromName(parameters.at(key).get<std::string>()).value();
}

// Row t carries token t in channel 0 and its mask in channel 1, so tokens {5, 3} with mask {1, 1}
// give row 0 starting 5, 1; the decoder step reads value 0 back as the chunk's first token.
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
// last) of "hiddenByFirstToken"'s script for the text's first token, else of "hidden", zeros
// when there is none.
DictionaryFeatureProvider magpieDecoderStep(const FeatureProvider& input, const Json& parameters) {
    const MultiArray embed = requireArrayInput(input, "audio_embed");
    // The first text token, as the synthetic text encoder passes it on in channel 0.
    const auto firstToken = static_cast<int64_t>(requireArrayInput(input, "encoder_output").value(0));
    const int64_t width = parameters.at("dModel").get<int64_t>();
    std::vector<platform::ml::DictionaryFeatureProvider::Entry> outputs;
    int64_t firstPosition = 0;
    for (int layer = 0; layer < magpieModelLayers; ++layer) {
        const std::string index = std::to_string(layer);
        MultiArray k = requireArrayInput(input, "cache_k" + index);
        MultiArray v = requireArrayInput(input, "cache_v" + index);
        // Each layer reads its own position, but only layer 0's position selects the hidden-state
        // script entry below.
        const int64_t position = static_cast<int64_t>(requireArrayInput(input, "position" + index).value(0));
        if (layer == 0) firstPosition = position;
        // Fresh float16 arrays receive copies of the incoming caches, so the inputs stay untouched
        // and the outputs have the declared type whatever the inputs held.
        MultiArray newK(k.shape(), MultiArrayDataType::float16);
        MultiArray newV(v.shape(), MultiArrayDataType::float16);
        platform::ml::copyElements(k, newK);
        platform::ml::copyElements(v, newV);
        // One cache position spans heads * headDim elements: with 4 heads of 4, row is 16 and
        // position 3 writes elements 48 to 63.
        const int64_t row = k.shape().at(2) * k.shape().at(3);
        // Positions are checked against the cache length, dimension 1, before any write.
        if (position < 0 || position >= k.shape().at(1)) throw std::runtime_error("position past the cache");
        // Only the first min(row, dModel) channels of the embedding are written; the rest of the
        // row keeps the copied values.
        for (int64_t j = 0; j < std::min(row, width); ++j) {
            newK.setValue(position * row + j, embed.value(j));
            newV.setValue(position * row + j, -embed.value(j));
        }
        MultiArray newPosition({1}, MultiArrayDataType::float16);
        // The advanced position is stored in float16, which holds whole numbers exactly up to
        // 2048, well past the cache of 32.
        newPosition.setValue(0, static_cast<double>(position + 1));
        outputs.emplace_back(MagpieKvCache::cacheKOutputKeys[static_cast<size_t>(layer)], newK);
        outputs.emplace_back(MagpieKvCache::cacheVOutputKeys[static_cast<size_t>(layer)], newV);
        outputs.emplace_back(MagpieKvCache::positionOutputKeys[static_cast<size_t>(layer)], newPosition);
    }
    // "hiddenSize" lets a test return a hidden state whose size differs from the declared dModel.
    const int64_t hiddenSize = parameters.value("hiddenSize", width);
    MultiArray hidden({1, 1, hiddenSize}, magpieDataType(parameters, "hiddenDataType", MultiArrayDataType::float16));
    // The script for the first token, when "hiddenByFirstToken" has one, takes precedence; a token
    // without an entry falls back to "hidden".
    const Json* chosen = parameters.contains("hidden") ? &parameters.at("hidden") : nullptr;
    if (parameters.contains("hiddenByFirstToken")) {
        const Json& byToken = parameters.at("hiddenByFirstToken");
        if (const auto it = byToken.find(std::to_string(firstToken)); it != byToken.end()) chosen = &*it;
    }
    // With no script, or an empty one, the hidden state is returned as constructed.
    if (chosen && !chosen->empty()) {
        const Json& script = *chosen;
        const int64_t last = static_cast<int64_t>(script.size()) - 1;
        // Positions past the script's end repeat its last entry: a five-entry script gives entry 4
        // at positions 4, 7 or 30.
        const Json& entry = script.at(static_cast<size_t>(std::min(firstPosition, last)));
        // An entry shorter than hiddenSize sets only its own values; longer entries are cut to
        // hiddenSize.
        for (int64_t j = 0; j < std::min<int64_t>(hiddenSize, static_cast<int64_t>(entry.size())); ++j) {
            hidden.setValue(j, entry.at(static_cast<size_t>(j)).get<double>());
        }
    }
    outputs.emplace_back(MagpieKvCache::decoderHiddenKey, hidden);
    return DictionaryFeatureProvider(std::move(outputs));
}

// As little as a decoder step can do, for the benchmark: each layer's position + 1 and a zero
// hidden state; the caches are left as they are (their backings keep what they held).
DictionaryFeatureProvider magpieTrivialDecoderStep(const FeatureProvider& input, const Json& parameters) {
    std::vector<platform::ml::DictionaryFeatureProvider::Entry> outputs;
    for (int layer = 0; layer < magpieModelLayers; ++layer) {
        // The position is taken as a double and advanced by one; nothing else about the caches is
        // read.
        const double position = requireArrayInput(input, "position" + std::to_string(layer)).value(0);
        MultiArray newPosition({1}, MultiArrayDataType::float16);
        newPosition.setValue(0, position + 1);
        outputs.emplace_back(MagpieKvCache::positionOutputKeys[static_cast<size_t>(layer)], newPosition);
    }
    const int64_t width = parameters.at("dModel").get<int64_t>();
    outputs.emplace_back(MagpieKvCache::decoderHiddenKey, MultiArray({1, 1, width}, MultiArrayDataType::float16));
    return DictionaryFeatureProvider(std::move(outputs));
}

// Per layer i a [2, 1, cache, heads, headDim] array: the key half holds row t of "audio_embed"
// plus i at position t, the value half its negation; "alteredLayer" (default 0) may take another
// element type ("outputDataType") or shape ("outputShape").
DictionaryFeatureProvider magpieDecoderPrefill(const FeatureProvider& input, const Json& parameters) {
    const MultiArray embed = requireArrayInput(input, "audio_embed");
    // audio_embed is read as [1, rows, width]; each row t fills cache position t.
    const int64_t rows = embed.shape().at(1);
    const int64_t width = embed.shape().at(2);
    const int64_t cache = parameters.at("cache").get<int64_t>();
    const int64_t heads = parameters.at("heads").get<int64_t>();
    const int64_t headDim = parameters.at("headDim").get<int64_t>();
    // Only the layer named by "alteredLayer" can take "outputDataType" or "outputShape"; every
    // other layer keeps float16 and the geometry's shape.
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
        // The first half of the array is the key cache and the second the value cache: with cache
        // 32 and 16 values per position, half is 512, and t = 2, j = 5 writes index 37 and -value
        // at 549.
        const int64_t half = output.count() / 2;
        // Rows beyond the cache length are dropped.
        for (int64_t t = 0; t < std::min(rows, cache); ++t) {
            for (int64_t j = 0; j < std::min(row, width); ++j) {
                const double value = embed.value({0, t, j}) + layer;
                // The bound keeps writes inside the key half and its mirror when "outputShape"
                // makes the array smaller than the geometry.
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

// For each window position j, samplesPerFrame samples equal to codebook 0's code there times
// "audioScale" (default 1).
DictionaryFeatureProvider magpieNanocodec(const FeatureProvider& input, const Json& parameters) {
    const MultiArray tokens = requireArrayInput(input, "tokens");
    // tokens is read as [1, codebooks, window]; only codebook 0 is used.
    const int64_t window = tokens.shape().at(2);
    const int64_t samples = parameters.at("samplesPerFrame").get<int64_t>();
    const double scale = parameters.value("audioScale", 1.0);
    // With a window of 64 and 1024 samples per frame the output holds 65536 samples, each frame's
    // run equal to its code times the scale.
    MultiArray audio({1, window * samples}, MultiArrayDataType::float32);
    float* data = audio.data<float>();
    for (int64_t j = 0; j < window; ++j) {
        std::fill_n(data + j * samples, samples, static_cast<float>(scale * tokens.value({0, 0, j})));
    }
    return {{"audio", audio}};
}

// call_once registers the kinds on the installed backend only once per process, however many tests
// or threads write bundles.
void registerMagpieKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        SyntheticBackend& backend = SyntheticBackend::install();
        backend.registerFunctionKind("magpieTextEncoder", magpieTextEncoder);
        backend.registerFunctionKind("magpieDecoderStep", magpieDecoderStep);
        backend.registerFunctionKind("magpieTrivialDecoderStep", magpieTrivialDecoderStep);
        backend.registerFunctionKind("magpieDecoderPrefill", magpieDecoderPrefill);
        backend.registerFunctionKind("magpieNanocodec", magpieNanocodec);
    });
}

// Each named input is declared with any shape and no fixed type.
std::vector<FeatureDescription> magpieInputs(const std::vector<std::string>& names) {
    std::vector<FeatureDescription> inputs;
    for (const auto& name : names) inputs.push_back(anyShapeArray(name));
    return inputs;
}

// Every definition carries the same geometry parameters; each kind reads only the keys it needs.
SyntheticModelDefinition magpieDefinition(const std::string& name, const MagpieBundleOptions& options) {
    const MagpieModelConfig& config = options.config;
    const auto f16 = MultiArrayDataType::float16;
    Json parameters{{"dModel", config.dModel},
                    {"cache", config.maxCacheLength},
                    {"heads", config.numHeads},
                    {"headDim", config.headDim},
                    {"samplesPerFrame", MagpieConstants::codecSamplesPerFrame}};
    // Names are matched exactly; a name matching none of the three branches is described as a
    // nanocodec.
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
        // Inputs accept any shape, but the step's outputs are declared at the configuration's
        // cache shape.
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
        // The trivial option swaps only the function kind; the declared inputs and outputs stay
        // the same.
        return {options.trivialDecoderStep ? "magpieTrivialDecoderStep" : "magpieDecoderStep",
                modelDescription(inputs, outputs), parameters};
    }
    if (name == "decoder_prefill.mlmodelc") {
        std::vector<FeatureDescription> outputs;
        // Prefill caches are declared with any shape, which leaves room for the "outputShape" of
        // the altered layer.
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

// Built once on first call and shared by every caller.
const std::vector<std::string>& magpieRequiredBundles() {
    static const std::vector<std::string> names{"text_encoder.mlmodelc", "decoder_step.mlmodelc",
                                                "nanocodec_decoder_v3.mlmodelc"};
    return names;
}

// Parameters are layered in order: the definition's geometry, then the caller's parameters for
// that bundle name, then "failLoad", which is set last so it overrides any value the caller
// passed.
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

// Both cases give the same id, so 'h' and 'H' are 8; the marks follow at 27 plus their place, so
// '?' is 31 and '#' is 0.
int32_t magpieSpellingTokenId(char character) {
    if (character >= 'A' && character <= 'Z') return character - 'A' + 1;
    if (character >= 'a' && character <= 'z') return character - 'a' + 1;
    static const std::string marks = " .,!?'";
    const auto mark = marks.find(character);
    return mark == std::string::npos ? 0 : static_cast<int32_t>(27 + mark);
}

std::string magpieTokenizerFileContents(const std::string& name) {
    const auto endsWith = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // The prefix test comes first, so any Mandarin file, whatever its suffix, gets a placeholder
    // object naming the file.
    if (name.starts_with("mandarin")) return R"({"file": ")" + name + R"("})";
    if (endsWith("_token2id.json")) {
        Json table = Json::object();
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            table[std::string(1, letter)] = magpieSpellingTokenId(letter);
            table[std::string(1, static_cast<char>(letter - 'A' + 'a'))] = magpieSpellingTokenId(letter);
        }
        // The marks are the same string magpieSpellingTokenId searches, keeping the table and the
        // ids in step.
        for (const char mark : std::string(" .,!?'")) table[std::string(1, mark)] = magpieSpellingTokenId(mark);
        return table.dump();
    }
    if (endsWith("_heteronyms.json")) return "[]";
    // Every other file is an empty object.
    return "{}";
}

// The contents depend only on the file name, so a file shared by two languages is written twice
// with the same body.
void writeMagpieTokenizerFiles(const fs::path& tokenizerFolder, const std::set<MagpieLanguage>& languages) {
    for (const MagpieLanguage language : languages) {
        for (const auto& name : MagpieTokenizerFiles::files(language)) {
            writeFileContents(tokenizerFolder / name, magpieTokenizerFileContents(name));
        }
    }
}

// Channel 3 gives 103 in codebook 0 and 303 in every other codebook.
int32_t magpieScriptedCode(int channel, int codebook) { return (codebook == 0 ? 100 : 300) + channel; }

// Each codebook's list holds the codes for channels 0 to 14 and then audioEosId at index 15, so a
// one-hot at magpieEosChannel ends the frame in every codebook.
MagpieLocalTransformerWeights scriptedMagpieCodeWeights(const MagpieModelConfig& config) {
    std::vector<std::vector<int32_t>> codes(static_cast<size_t>(config.numCodebooks));
    for (int c = 0; c < config.numCodebooks; ++c) {
        for (int h = 0; h < magpieEosChannel; ++h) codes[static_cast<size_t>(c)].push_back(magpieScriptedCode(h, c));
        codes[static_cast<size_t>(c)].push_back(config.audioEosId);
    }
    return scriptedMagpieLocalTransformerWeights(config, codes);
}

// The speaker context fills the first speakerContextLength cache positions, so those entries stay
// at channel 0: with a context of 3 and channels {2, 15}, positions 0 to 2 read channel 0,
// position 3 channel 2 and every later one channel 15.
Json magpieHiddenScript(const MagpieModelConfig& config, const std::vector<int>& channels) {
    Json script = Json::array();
    for (int t = 0; t < config.speakerContextLength; ++t) script.push_back(Json(oneHotMagpieHidden(config, 0)));
    for (const int channel : channels) script.push_back(Json(oneHotMagpieHidden(config, channel)));
    return script;
}

MagpieModelConfig scriptedMagpieConfig() {
    MagpieModelConfig config = smallMagpieConfig();
    config.numDecoderLayers = magpieModelLayers;
    return config;
}

// The folder is cleared first so files from an earlier repository cannot survive into this one.
void writeScriptedMagpieRepository(const fs::path& repoDirectory, const ScriptedMagpieDecoding& decoding) {
    fs::remove_all(repoDirectory);
    MagpieBundleOptions options;
    options.config = decoding.config;
    options.bundleParameters = decoding.bundleParameters;
    // operator[] creates the step's entry when the caller gave none, and the script replaces any
    // "hidden" the caller passed.
    Json& step = options.bundleParameters["decoder_step.mlmodelc"];
    step["hidden"] = magpieHiddenScript(decoding.config, decoding.channels);
    if (!decoding.channelsByFirstToken.empty()) {
        Json byToken = Json::object();
        for (const auto& [token, channels] : decoding.channelsByFirstToken) {
            byToken[std::to_string(token)] = magpieHiddenScript(decoding.config, channels);
        }
        step["hiddenByFirstToken"] = byToken;
    }
    options.bundleParameters["nanocodec_decoder_v3.mlmodelc"]["audioScale"] = decoding.audioScale;
    writeMagpieBundles(repoDirectory, magpieRequiredBundles(), options);
    // The prefill bundle is written from the same options, so it gets the same geometry and caller
    // parameters.
    if (decoding.prefillModel) writeMagpieBundles(repoDirectory, {"decoder_prefill.mlmodelc"}, options);
    MagpieConstantsFolder constants;
    constants.config = decoding.config;
    // Without scripted codes the two fields stay empty, and writeMagpieConstantsFolder falls back
    // to its defaults.
    if (decoding.scriptedCodes) {
        constants.localTransformer = scriptedMagpieCodeWeights(decoding.config);
        constants.audioEmbeddings = zeroMagpieAudioEmbeddings(decoding.config);
    }
    writeMagpieConstantsFolder(repoDirectory / "constants", constants);
    writeMagpieTokenizerFiles(repoDirectory / "tokenizer", {MagpieLanguage::english});
}

int32_t magpieWindowFirstCode(const platform::ml::FeatureProvider& input) {
    // Flat index 0 of tokens [1, codebooks, window] is codebook 0 at the window's first position.
    return static_cast<int32_t>(requireArrayInput(input, "tokens").value(0));
}

// Shared by pointer between the control and both hook lambdas; the mutex guards the maps and
// lists, and changed is notified after each push to finished or failed.
struct MagpieNanocodecControl::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int32_t, std::shared_ptr<Gate>> gates;
    std::map<int32_t, std::string> failures;
    std::vector<int32_t> finished;
    std::vector<int32_t> failed;

    // Takes one of the two result lists by reference and checks it under the lock; false means
    // eventDeadline passed without the code appearing.
    bool waitFor(const std::vector<int32_t>& calls, int32_t firstCode) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, eventDeadline,
                                [&] { return std::find(calls.begin(), calls.end(), firstCode) != calls.end(); });
    }
};

MagpieNanocodecControl::MagpieNanocodecControl()
    : state_(std::make_shared<State>()),
      before_(magpieNanocodecModel,
              [state = state_](const FeatureProvider& input) {
                  // The gate and message are copied under the lock and the lock released before
                  // waiting, so hold, fail and other calls' hooks are not blocked by a held call.
                  const int32_t code = magpieWindowFirstCode(input);
                  std::shared_ptr<Gate> gate;
                  std::string failure;
                  {
                      std::lock_guard lock(state->mutex);
                      if (const auto it = state->gates.find(code); it != state->gates.end()) gate = it->second;
                      if (const auto it = state->failures.find(code); it != state->failures.end()) failure = it->second;
                  }
                  if (gate) {
                      // A false pass() records a nonfatal test failure, and the call then carries
                      // on.
                      EXPECT_TRUE(gate->pass()) << "the nanocodec call of chunk " << code << " was never let go";
                  }
                  // An empty message means no failure, so fail(code, "") leaves calls for that
                  // code to succeed.
                  if (failure.empty()) return;
                  {
                      std::lock_guard lock(state->mutex);
                      // The code is recorded and waiters woken before the throw, so waitForFailure
                      // can see it.
                      state->failed.push_back(code);
                  }
                  state->changed.notify_all();
                  throw std::runtime_error(failure);
              }),
      after_(
          magpieNanocodecModel,
          [state = state_](const FeatureProvider& input) {
              {
                  std::lock_guard lock(state->mutex);
                  // Appended in the order calls return, which finished() reports.
                  state->finished.push_back(magpieWindowFirstCode(input));
              }
              state->changed.notify_all();
          },
          SyntheticBackend::HookPoint::afterPrediction) {}

// Repeated holds for one code return the same gate; the map keeps it alive and never erases it, so
// the reference stays valid while the control lives. It affects only calls that reach the hook
// afterwards.
Gate& MagpieNanocodecControl::hold(int32_t firstCode) {
    std::lock_guard lock(state_->mutex);
    auto& gate = state_->gates[firstCode];
    if (!gate) gate = std::make_shared<Gate>();
    return *gate;
}

// A later fail for the same code replaces the earlier message.
void MagpieNanocodecControl::fail(int32_t firstCode, std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->failures[firstCode] = std::move(message);
}

bool MagpieNanocodecControl::waitForFinished(int32_t firstCode) { return state_->waitFor(state_->finished, firstCode); }

bool MagpieNanocodecControl::waitForFailure(int32_t firstCode) { return state_->waitFor(state_->failed, firstCode); }

// Returns a copy taken under the lock, so the caller's list does not change as more calls return.
std::vector<int32_t> MagpieNanocodecControl::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

// Writes only the required bundles and the constants folder at the bundles' geometry; tokenizer
// files and the prefill bundle are left out.
void writeMagpieRequiredAssets(const fs::path& repoDirectory, const MagpieBundleOptions& options) {
    writeMagpieBundles(repoDirectory, magpieRequiredBundles(), options);
    MagpieConstantsFolder constants;
    constants.config = options.config;
    writeMagpieConstantsFolder(repoDirectory / "constants", constants);
}

FakeRepository& publishMagpieRepository(FakeRepositoryService& service, const fs::path& staging,
                                        const MagpieRepositoryOptions& options) {
    const fs::path folder = staging / "magpie-repository";
    // The staging folder is cleared so that only this call's files reach the repository.
    fs::remove_all(folder);
    writeMagpieRequiredAssets(folder, options.bundles);
    // Extra nanocodecs and the optional prefill bundle are written with the same bundle options as
    // the required ones.
    std::vector<std::string> optional = options.extraNanocodecs;
    if (options.includePrefill) optional.push_back("decoder_prefill.mlmodelc");
    writeMagpieBundles(folder, optional, options.bundles);
    writeMagpieTokenizerFiles(folder / "tokenizer", options.tokenizerLanguages);
    const Repo repo = Repo::magpieTts;
    // The repository is looked up by the Magpie repo's remote path, then filled from the staged
    // folder and published.
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
