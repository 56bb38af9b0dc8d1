/*
 * Builds synthetic StyleTTS2 model bundles and publishes them on the fake repository service for
 * tests. Each bundle file name is matched by prefix to a stage, which supplies a model kind, an
 * input and output description, and a function that the synthetic backend runs. These functions
 * turn inputs into outputs with simple, traceable arithmetic, so token ids, duration sums and
 * reference values can be followed from stage to stage. writeStyleTts2Bundles registers the stage
 * kinds, then writes each bundle with parameters built from the script and the per-bundle options.
 * publishStyleTts2Repository writes the bundles into a freshly cleared staging folder, adds that
 * folder to the repository under the StyleTTS2 sub-path, and publishes it.
 */
#include "tests/support/tts/StyleTts2Models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "platform/ml/MultiArray.h"
#include "speech/Repo.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArrayDataType;

namespace {

constexpr auto styleI32 = MultiArrayDataType::int32;
// Row count of every x_pre output; the last row carries the ref value, and decoder_upsample reads
// rows 0, 1 and this last row.
constexpr int64_t styleDecoderChannels = 512;

std::vector<double> styleInput(const FeatureProvider& input, const std::string& name) {
    return multiArrayValues(requireArrayInput(input, name));
}

// The last dimension of an input: its length along the token or frame axis.
int64_t styleInputLength(const FeatureProvider& input, const std::string& name) {
    return requireArrayInput(input, name).shape().back();
}

platform::ml::MultiArray styleArray(std::vector<int64_t> shape, const std::vector<double>& values) {
    return makeMultiArray(std::move(shape), f32, values);
}

// A present key whose value is not an integer array throws from the JSON conversion rather than
// falling back.
std::vector<int64_t> styleShapeParameter(const Json& parameters, const char* key, std::vector<int64_t> fallback) {
    return parameters.contains(key) ? parameters.at(key).get<std::vector<int64_t>>() : std::move(fallback);
}

// Product of the dimensions; an empty shape gives 1.
int64_t styleShapeCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (const int64_t dimension : shape) count *= dimension;
    return count;
}

// Four logits whose sigmoids sum to `sum` (0 to 4) in single precision: whole units from logits
// whose sigmoid is exactly 1, the fraction from one logit, the rest from logits that add nothing.
std::vector<double> styleLogitsFor(double sum) {
    // Sums outside 0 to 4 are clamped first.
    sum = std::clamp(sum, 0.0, 4.0);
    const int whole = static_cast<int>(std::floor(sum));
    const double fraction = sum - whole;
    std::vector<double> logits(4, -40.0);
    for (int k = 0; k < whole; ++k) logits[static_cast<size_t>(k)] = 40.0;
    // The fraction's logit: 2.5 gives whole 2 and fraction 0.5, so the logits are 40, 40, 0, -40
    // and their sigmoids sum to 2.5. A sum of exactly 4 leaves no slot for a fraction, hence the
    // whole < 4 check.
    if (whole < 4 && fraction > 0) logits[static_cast<size_t>(whole)] = std::log(fraction / (1.0 - fraction));
    return logits;
}

// t_en has shape [1, 2, n]: row 0 holds the positions 1 to n and row 1 the token ids, so tokens 5,
// 7 give 1, 2, 5, 7.
DictionaryFeatureProvider styleTextEncoder(const FeatureProvider& input, const Json&) {
    const auto tokens = styleInput(input, "tokens");
    const auto n = static_cast<int64_t>(tokens.size());
    std::vector<double> values(tokens.size() * 2);
    for (size_t i = 0; i < tokens.size(); ++i) {
        values[i] = static_cast<double>(i + 1);
        values[tokens.size() + i] = tokens[i];
    }
    return {{"t_en", styleArray({1, 2, n}, values)}};
}

// bert_dur interleaves each token with its mask value. By default d_en has three rows of the token
// plus 100 times the row index, so token 5 yields 5, 105 and 205. An encoderShape parameter
// replaces d_en with zeros of that shape.
DictionaryFeatureProvider styleBert(const FeatureProvider& input, const Json& parameters) {
    const auto tokens = styleInput(input, "tokens");
    const auto mask = styleInput(input, "attention_mask");
    const auto p = static_cast<int64_t>(tokens.size());
    std::vector<double> dur(tokens.size() * 2);
    for (size_t i = 0; i < tokens.size(); ++i) {
        dur[2 * i] = tokens[i];
        dur[2 * i + 1] = mask[i];
    }
    const auto encoderShape = styleShapeParameter(parameters, "encoderShape", {1, 3, p});
    std::vector<double> encoder(static_cast<size_t>(styleShapeCount(encoderShape)), 0.0);
    if (!parameters.contains("encoderShape")) {
        for (size_t c = 0; c < 3; ++c) {
            for (size_t i = 0; i < tokens.size(); ++i) encoder[c * tokens.size() + i] = tokens[i] + 100.0 * c;
        }
    }
    return {{"d_en", styleArray(encoderShape, encoder)}, {"bert_dur", styleArray({1, p, 2}, dur)}};
}

// mel is only required to be present. ref_s is styleCount values -1, -2, and so on, 256 of them by
// default.
DictionaryFeatureProvider styleRefEncoder(const FeatureProvider& input, const Json& parameters) {
    requireArrayInput(input, "mel");
    const int64_t count = parameters.value("styleCount", int64_t{256});
    std::vector<double> style(static_cast<size_t>(count));
    for (size_t i = 0; i < style.size(); ++i) style[i] = -static_cast<double>(i + 1);
    return {{"ref_s", styleArray({1, count}, style)}};
}

// Pads noise_init with zeros or cuts it to styleCount values, then adds 10 to each, so s_pred is
// the noise shifted by 10.
DictionaryFeatureProvider styleSampler(const FeatureProvider& input, const Json& parameters) {
    auto noise = styleInput(input, "noise_init");
    noise.resize(static_cast<size_t>(parameters.value("styleCount", int64_t{256})), 0.0);
    for (auto& value : noise) value += 10.0;
    return {{"s_pred", styleArray({1, static_cast<int64_t>(noise.size())}, noise)}};
}

// For each of the n tokens (the last dimension of d_en), features pairs d_en's value from the
// first row with s[0]. The logits take the durationSums in turn and wrap around: sums {2.5, 1}
// over three tokens give 2.5, 1, 2.5. A logitsShape parameter swaps in zero logits of that shape
// but keeps the features.
DictionaryFeatureProvider styleDurationPredictor(const FeatureProvider& input, const Json& parameters) {
    const auto dEn = styleInput(input, "d_en");
    const auto s = styleInput(input, "s");
    const int64_t n = styleInputLength(input, "d_en");
    const auto sums = parameters.at("durationSums").get<std::vector<double>>();
    std::vector<double> features(static_cast<size_t>(n) * 2);
    std::vector<double> logits;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        features[2 * i] = dEn[i];
        features[2 * i + 1] = s[0];
        const auto row = styleLogitsFor(sums[i % sums.size()]);
        logits.insert(logits.end(), row.begin(), row.end());
    }
    if (parameters.contains("logitsShape")) {
        const auto shape = styleShapeParameter(parameters, "logitsShape", {});
        logits.assign(static_cast<size_t>(styleShapeCount(shape)), 0.0);
        return {{"logits", styleArray(shape, logits)}, {"features", styleArray({1, n, 2}, features)}};
    }
    return {{"logits", styleArray({1, n, 4}, logits)}, {"features", styleArray({1, n, 2}, features)}};
}

// Reads en as two rows of `frames` values. Each frame repeats row 0 twice into F0_pred, row 1
// twice into N_pred, and row 0 samplesPerFrame times into har_source. So 3 frames at 4 samples per
// frame give 6 values each for F0 and N and 12 har samples.
DictionaryFeatureProvider styleF0nHarSource(const FeatureProvider& input, const Json& parameters) {
    const auto en = styleInput(input, "en");
    const int64_t frames = styleInputLength(input, "en");
    const auto perFrame = parameters.at("samplesPerFrame").get<int64_t>();
    std::vector<double> f0;
    std::vector<double> energy;
    std::vector<double> har;
    for (int64_t j = 0; j < frames; ++j) {
        const double row0 = en[static_cast<size_t>(j)];
        const double row1 = en[static_cast<size_t>(frames + j)];
        f0.insert(f0.end(), {row0, row0});
        energy.insert(energy.end(), {row1, row1});
        har.insert(har.end(), static_cast<size_t>(perFrame), row0);
    }
    return {{"har_source", styleArray({1, 1, static_cast<int64_t>(har.size())}, har)},
            {"N_pred", styleArray({1, 2 * frames}, energy)},
            {"F0_pred", styleArray({1, 2 * frames}, f0)}};
}

// Fills 512 rows of `columns` values, by default twice the asr frame count. Column j takes frame j
// / 2, clamped to the last frame when xPreFrames asks for more; with 2 frames and 4 columns,
// columns 0 and 1 take frame 0. Rows cycle through asr's channels, and the last row holds ref[0]
// throughout.
DictionaryFeatureProvider styleDecoderPre(const FeatureProvider& input, const Json& parameters) {
    const auto asr = styleInput(input, "asr");
    const auto ref = styleInput(input, "ref");
    const auto& asrShape = requireArrayInput(input, "asr").shape();
    const int64_t channels = asrShape[1];
    const int64_t frames = asrShape[2];
    const int64_t columns = parameters.value("xPreFrames", 2 * frames);
    std::vector<double> xPre(static_cast<size_t>(styleDecoderChannels * columns));
    for (int64_t c = 0; c < styleDecoderChannels; ++c) {
        for (int64_t column = 0; column < columns; ++column) {
            const int64_t frame = std::min(column / 2, frames - 1);
            xPre[static_cast<size_t>(c * columns + column)] =
                c == styleDecoderChannels - 1 ? ref[0] : asr[static_cast<size_t>((c % channels) * frames + frame)];
        }
    }
    return {{"x_pre", styleArray({1, styleDecoderChannels, columns}, xPre)}};
}

DictionaryFeatureProvider styleDecoderUpsample(const FeatureProvider& input, const Json& parameters) {
    const auto xPre = styleInput(input, "x_pre");
    const auto har = styleInput(input, "har_source");
    const int64_t columns = styleInputLength(input, "x_pre");
    const auto perFrame = parameters.at("samplesPerFrame").get<int64_t>();
    std::vector<double> audio;
    for (int64_t j = 0; j < columns / 2; ++j) {
        for (int64_t k = 0; k < perFrame; ++k) {
            const int64_t at = j * perFrame + k;
            if (k < 2) {
                audio.push_back(xPre[static_cast<size_t>(k * columns + 2 * j)]);
            } else if (k == 2) {
                audio.push_back(xPre[static_cast<size_t>((styleDecoderChannels - 1) * columns + 2 * j)]);
            } else {
                audio.push_back(at < static_cast<int64_t>(har.size()) ? har[static_cast<size_t>(at)] : 0.0);
            }
        }
    }
    if (parameters.contains("audioSamples")) audio.resize(parameters.at("audioSamples").get<size_t>(), 0.5);
    return {{"audio", styleArray({1, static_cast<int64_t>(audio.size())}, audio)}};
}

struct StyleStage {
    const char* prefix;  // of the bundle file names of the stage
    const char* kind;
    SyntheticBackend::Function function;
};

// Stages in pipeline order; styleStageOf tests these prefixes in this order and takes the first
// match.
const std::vector<StyleStage>& styleStages() {
    static const std::vector<StyleStage> stages{
        {"text_encoder", "styletts2-text-encoder", styleTextEncoder},
        {"bert_fp16", "styletts2-bert", styleBert},
        {"ref_encoder", "styletts2-ref-encoder", styleRefEncoder},
        {"fused_diffusion_sampler", "styletts2-sampler", styleSampler},
        {"duration_predictor", "styletts2-duration-predictor", styleDurationPredictor},
        {"fused_f0n_har_source", "styletts2-f0n-har-source", styleF0nHarSource},
        {"decoder_pre", "styletts2-decoder-pre", styleDecoderPre},
        {"decoder_upsample", "styletts2-decoder-upsample", styleDecoderUpsample},
    };
    return stages;
}

// 57 for a default bundle, else the bucket of its "_t<count>" suffix.
int64_t styleBundleTokens(const std::string& name) {
    // For example, "bert_fp16_t128.mlmodelc" gives 128 and "bert_fp16.mlmodelc" gives 57.
    for (const int64_t bucket : {64, 128, 256}) {
        if (name.ends_with("_t" + std::to_string(bucket) + ".mlmodelc")) return bucket;
    }
    return 57;
}

// The bert and sampler stages get fixed token dimensions from the bundle's bucket; most other
// inputs accept any shape. Any kind not matched here gets the decoder-upsample description.
platform::ml::ModelDescription styleStageDescription(const std::string& kind, int64_t tokens) {
    const auto any = [](const char* name, MultiArrayDataType type = f32) { return anyShapeArray(name, type); };
    const auto fixed = [](const char* name, std::vector<int64_t> shape, MultiArrayDataType type = f32) {
        return FeatureDescription::multiArray(name, type, std::move(shape));
    };
    if (kind == "styletts2-text-encoder") {
        return modelDescription({any("tokens", styleI32), fixed("input_lengths", {1}, styleI32), any("text_mask")},
                                {any("t_en")});
    }
    if (kind == "styletts2-bert") {
        return modelDescription({fixed("tokens", {1, tokens}, styleI32), fixed("attention_mask", {1, tokens}, styleI32)},
                                {any("d_en"), any("bert_dur")});
    }
    if (kind == "styletts2-ref-encoder") return modelDescription({any("mel")}, {any("ref_s")});
    if (kind == "styletts2-sampler") {
        return modelDescription({fixed("noise_init", {1, 1, 256}), fixed("noises_aux", {4, 1, 1, 256}),
                                 fixed("embedding", {1, tokens, 2}), fixed("features", {1, 256})},
                                {any("s_pred")});
    }
    if (kind == "styletts2-duration-predictor") {
        return modelDescription({any("d_en"), fixed("s", {1, 128}), any("text_mask")}, {any("logits"), any("features")});
    }
    if (kind == "styletts2-f0n-har-source") {
        return modelDescription({any("en"), fixed("s", {1, 128})}, {any("har_source"), any("N_pred"), any("F0_pred")});
    }
    if (kind == "styletts2-decoder-pre") {
        return modelDescription({any("asr"), any("f0_pred"), any("n_pred"), fixed("ref", {1, 128})}, {any("x_pre")});
    }
    return modelDescription({any("x_pre"), fixed("ref", {1, 128}), any("har_source")}, {any("audio")});
}

constexpr const char* styleProgramFile = "model.mil";

// Each stage kind loads its function kind once the bundle's program file, when asked for, is there.
void registerStyleStageKinds() {
    auto& backend = SyntheticBackend::install();
    for (const auto& stage : styleStages()) {
        const std::string functionKind = std::string(stage.kind) + "-function";
        backend.registerFunctionKind(functionKind, stage.function);
        backend.registerKind(stage.kind, [&backend, functionKind](const platform::ml::ModelLoadRequest& request) {
            if (request.parameters.value("requiresProgramFile", false) && !fs::exists(request.bundlePath / styleProgramFile)) {
                throw std::runtime_error("bundle has no " + std::string(styleProgramFile));
            }
            return backend.factory(functionKind)(request);
        });
    }
}

// The first stage whose prefix starts the name wins; no match throws invalid_argument.
const StyleStage& styleStageOf(const std::string& name) {
    for (const auto& stage : styleStages()) {
        if (name.starts_with(stage.prefix)) return stage;
    }
    throw std::invalid_argument("no StyleTTS2 stage has the bundle " + name);
}

}  // namespace

// The durationSums and samplesPerFrame values reach the duration, F0/har and upsample stage
// functions through these parameters, with record set to true.
Json StyleTts2StageScript::parameters() const {
    return Json{{"durationSums", durationSums}, {"samplesPerFrame", samplesPerFrame}, {"record", true}};
}

const std::vector<std::string>& styleTts2DefaultBundles() {
    static const std::vector<std::string> names{
        "text_encoder_fp16.mlmodelc",      "bert_fp16.mlmodelc",
        "ref_encoder_fp16.mlmodelc",       "fused_diffusion_sampler_fp16.mlmodelc",
        "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
        "decoder_pre_fp16.mlmodelc",       "decoder_upsample_fp16.mlmodelc",
    };
    return names;
}

const std::vector<std::string>& styleTts2BucketBundles() {
    static const std::vector<std::string> names{
        "bert_fp16_t64.mlmodelc",  "fused_diffusion_sampler_fp16_t64.mlmodelc",
        "bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
        "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc",
    };
    return names;
}

void writeStyleTts2Bundles(const fs::path& folder, const std::vector<std::string>& names,
                           const StyleTts2BundleOptions& options) {
    registerStyleStageKinds();
    // Per name: extraOutputs adds an any-shape output, kinds overrides the model kind,
    // withProgramFile both marks the bundle as needing model.mil and writes that file, and
    // failingLoads sets failLoad.
    for (const auto& name : names) {
        const StyleStage& stage = styleStageOf(name);
        SyntheticModelDefinition definition{stage.kind, styleStageDescription(stage.kind, styleBundleTokens(name)),
                                            withBundleParameters(options.script.parameters(), options.bundleParameters, name)};
        if (const auto extra = options.extraOutputs.find(name); extra != options.extraOutputs.end()) {
            definition.description.outputs.push_back(anyShapeArray(extra->second));
        }
        if (const auto kind = options.kinds.find(name); kind != options.kinds.end()) definition.kind = kind->second;
        if (options.withProgramFile) definition.parameters["requiresProgramFile"] = true;
        if (const auto failure = options.failingLoads.find(name); failure != options.failingLoads.end()) {
            definition.parameters["failLoad"] = failure->second;
        }
        const fs::path bundle = writeSyntheticBundle(folder, name, definition);
        if (options.withProgramFile) writeFileContents(bundle / styleProgramFile, "program");
    }
}

FakeRepository& publishStyleTts2Repository(FakeRepositoryService& service, const fs::path& staging,
                                           std::vector<std::string> names, const StyleTts2BundleOptions& options) {
    // An empty list means every default bundle plus every bucket bundle, fourteen in all.
    if (names.empty()) {
        names = styleTts2DefaultBundles();
        names.insert(names.end(), styleTts2BucketBundles().begin(), styleTts2BucketBundles().end());
    }
    const fs::path folder = staging / "styletts2-repository";
    // Clearing the folder first keeps bundles left over from an earlier publish in the same
    // staging folder out of this repository.
    fs::remove_all(folder);
    writeStyleTts2Bundles(folder, names, options);
    const Repo repo = Repo::styletts2;
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder, *repo.subPath());
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
