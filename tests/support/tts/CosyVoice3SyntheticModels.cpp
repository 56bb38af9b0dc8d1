/*
 * Registers four synthetic CosyVoice3 model kinds with the test SyntheticBackend, then writes
 * bundles and repository folders that load them. Prefill and decode are engine classes, while flow
 * and hift are plain functions. Prefill seeds two counters in the caches: kv_k[0] holds steps
 * taken and kv_v[0] holds the prefill length. Decode checks cur_len against both and advances the
 * step. cosyVoice3ModelDefinition maps an index to a kind plus JSON parameters, and
 * writeCosyVoice3Models writes all four. writeCosyVoice3RepositoryFolder adds embeddings,
 * tokenizer and voice files, and publishCosyVoice3Repository serves that folder.
 */
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelBackend.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"
#include <fstream>

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::ModelLoadRequest;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

namespace {

// cvVocab is the logits width and the speech table's row count; cvWidth is the embedding width.
constexpr int64_t cvVocab = 6761;
constexpr int64_t cvWidth = 896;
// Each cache holds 24 × 2 × 768 × 64 = 2,359,296 floats, which is 9 MiB.
const std::vector<int64_t> cvCacheShape = {24, 1, 2, 768, 64};
// The peak value is large enough that the chosen token stands far above the otherwise zero logits.
constexpr float cvPeak = 1000.0f;

MultiArray cvInt32(int64_t value) {
    MultiArray array({1}, MultiArrayDataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// Clears the whole row before setting the one peak, so a reused output array keeps no earlier
// peak. The token must lie in [0, cvVocab).
void cvPeakLogits(float* logits, int32_t token) {
    std::fill_n(logits, cvVocab, 0.0f);
    logits[token] = cvPeak;
}

class CosyPrefillEngine final : public ModelEngine {
public:
    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const auto embeds = requireArrayInput(input, "inputs_embeds");
        const auto tPre = static_cast<int64_t>(requireArrayInput(input, "input_len").value(0));
        // The token is the rounded magnitude of element 0 in the last valid row. Example: -42.2
        // gives token 42.
        const auto token = static_cast<int32_t>(std::lround(std::abs(embeds.value({0, tPre - 1, 0}))));
        MultiArray logits({1, tPre, cvVocab}, MultiArrayDataType::float32);
        logits.data<float>()[(tPre - 1) * cvVocab + token] = cvPeak;
        MultiArray k(cvCacheShape, MultiArrayDataType::float32);
        MultiArray v(cvCacheShape, MultiArrayDataType::float32);
        // kv_v[0] carries tPre into every decode step. kv_k is left as constructed to serve as the
        // step counter.
        v.data<float>()[0] = static_cast<float>(tPre);
        return DictionaryFeatureProvider{{"speech_logits", logits}, {"kv_k", k}, {"kv_v", v}};
    }
};

class CosyDecodeEngine final : public ModelEngine {
public:
    // The default of -1 for stopAfter and rejectBackingsAtStep means never stop early and never
    // reject.
    explicit CosyDecodeEngine(const Json& parameters)
        : script_(parameters.at("script").get<std::vector<int32_t>>()),
          stopAfter_(parameters.value("stopAfter", int64_t{-1})),
          stopId_(parameters.value("stopId", 6562)),
          rejectAt_(parameters.value("rejectBackingsAtStep", int64_t{-1})) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions& options,
                                      ModelEngineState*) const override {
        const auto k = requireArrayInput(input, "kv_k");
        const auto v = requireArrayInput(input, "kv_v");
        const auto step = static_cast<int64_t>(k.data<float>()[0]);
        const float tPre = v.data<float>()[0];
        const auto curLen = static_cast<int64_t>(requireArrayInput(input, "cur_len").value(0));
        // Example: with tPre 5, step 0 must be fed cur_len 5 and step 2 must be fed cur_len 7;
        // anything else throws.
        if (curLen != static_cast<int64_t>(tPre) + step) {
            throw std::runtime_error("cur_len " + std::to_string(curLen) + " at step " + std::to_string(step));
        }
        const auto& backings = options.outputBackings;
        // A backing that shares memory with an input cache would be overwritten while that cache
        // is still being read, so the step refuses it.
        for (const auto& [name, backing] : backings) {
            if (backing.dataPointer() == k.dataPointer() || backing.dataPointer() == v.dataPointer()) {
                throw std::runtime_error("output backing " + name + " is an array the step reads");
            }
        }
        // Rejection fires only when backings are supplied, so a retry of the same step without
        // backings succeeds.
        if (!backings.empty() && step == rejectAt_) throw std::runtime_error("backings rejected at this step");
        // Example: with the default 12-entry script, step 13 picks script[1] = 101. With stopAfter
        // 3, step 3 and every later step pick stopId.
        const int32_t next = stopAfter_ >= 0 && step >= stopAfter_
                                 ? stopId_
                                 : script_[static_cast<size_t>(step) % script_.size()];
        // Returns the caller's backing when one exists for that name; otherwise it returns the
        // matching member of the shared fallback set, through a pointer to member.
        auto pick = [&](const char* name, MultiArray Fresh::*fresh) {
            const auto it = backings.find(name);
            return it != backings.end() ? it->second : (*fresh_).*fresh;
        };
        // predict is const and may run concurrently, so the lazy creation of fresh_ and writes to
        // its shared arrays are serialized.
        std::lock_guard lock(mutex_);
        // The fallback set is created only when fewer than three backings are supplied.
        if (!fresh_ && backings.size() < 3) fresh_ = std::make_unique<Fresh>();
        MultiArray logits = pick("speech_logits", &Fresh::logits);
        MultiArray kOut = pick("kv_k_out", &Fresh::k);
        MultiArray vOut = pick("kv_v_out", &Fresh::v);
        cvPeakLogits(logits.data<float>(), next);
        // Writing step + 1 is what lets the next call, fed these outputs as its caches, read its
        // own step.
        kOut.data<float>()[0] = static_cast<float>(step + 1);
        vOut.data<float>()[0] = tPre;
        return DictionaryFeatureProvider{{"speech_logits", logits}, {"kv_k_out", kOut}, {"kv_v_out", vOut}};
    }

private:
    // The fallback's outputs, made at its first step: one set per model, so a step costs no
    // 9 MiB allocation.
    struct Fresh {
        MultiArray logits{{1, 1, cvVocab}, MultiArrayDataType::float32};
        MultiArray k{cvCacheShape, MultiArrayDataType::float32};
        MultiArray v{cvCacheShape, MultiArrayDataType::float32};
    };
    std::vector<int32_t> script_;
    int64_t stopAfter_;
    int32_t stopId_;
    int64_t rejectAt_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Fresh> fresh_;
};

// total is the index just past the last non-zero token at or after the prompt. Example: prompt 3
// with tokens [11, 12, 13, 100, 101, 0, 0] gives total 5 and 10 frames.
DictionaryFeatureProvider cvFlow(const FeatureProvider& input, const Json& parameters) {
    const auto tokens = requireArrayInput(input, "token_total");
    const auto prompt = static_cast<int64_t>(requireArrayInput(input, "num_prompt_tokens").value(0));
    const int32_t* ids = tokens.data<int32_t>();
    int64_t total = prompt;
    for (int64_t i = prompt; i < tokens.count(); ++i) {
        if (ids[i] != 0) total = i + 1;
    }
    const bool half = parameters.value("half", false);
    const int64_t frames = 2 * total;
    // Element (bin b, frame f) lives at b × frames + f, and every bin of frame f holds ids[f / 2].
    MultiArray mel({1, 80, frames}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
    for (int64_t b = 0; b < 80; ++b) {
        for (int64_t f = 0; f < frames; ++f) {
            const auto value = static_cast<float>(ids[f / 2]);
            if (half) {
                mel.data<platform::ml::Float16>()[b * frames + f] = platform::ml::toFloat16(value);
            } else {
                mel.data<float>()[b * frames + f] = value;
            }
        }
    }
    // Example: a prompt of 3 tokens with promptMelExtra 0 gives 6.
    return DictionaryFeatureProvider{{"mel", mel}, {"num_prompt_mel", cvInt32(2 * prompt + parameters.value("promptMelExtra", int64_t{0}))}};
}

DictionaryFeatureProvider cvHift(const FeatureProvider& input, const Json& parameters) {
    const auto mel = requireArrayInput(input, "mel");
    const auto frames = static_cast<int64_t>(requireArrayInput(input, "num_valid_frames").value(0));
    const int64_t count = frames * 480;
    // The array keeps at least one element even when count is 0, while the reported length stays
    // count plus extraSamples.
    MultiArray audio({1, std::max<int64_t>(count, 1)}, MultiArrayDataType::float32);
    // Sample k reads flat mel index k / 480, which falls within bin 0 for every valid frame, so
    // each frame's value repeats for 480 samples.
    for (int64_t k = 0; k < count; ++k) audio.data<float>()[k] = mel.data<float>()[k / 480];
    return DictionaryFeatureProvider{
        {"audio", audio}, {"audio_length_samples", cvInt32(count + parameters.value("extraSamples", int64_t{0}))}};
}

void registerCosyVoice3Kinds() {
    // std::call_once makes registration happen once per process, however many definitions are
    // built.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind("cosyvoice3.prefill",
                             [](const ModelLoadRequest&) { return std::make_unique<CosyPrefillEngine>(); });
        backend.registerKind("cosyvoice3.decode", [](const ModelLoadRequest& request) {
            return std::make_unique<CosyDecodeEngine>(request.parameters);
        });
        backend.registerFunctionKind("cosyvoice3.flow", cvFlow);
        backend.registerFunctionKind("cosyvoice3.hift", cvHift);
    });
}

}  // namespace

const std::vector<std::string>& cosyVoice3BaseNames() {
    static const std::vector<std::string> names = {"LLM-Prefill-T256-M768-fp16", "LLM-Decode-M768-fp16", "Flow-N250-fp16",
                                                   "HiFT-T500-fp16"};
    return names;
}

const std::vector<std::string>& cosyVoice3Subfolders() {
    static const std::vector<std::string> names = {"llm-fp16", "llm-fp16-decode", "flow-fp16-n250", "hift-fp16-t500"};
    return names;
}

SyntheticModelDefinition cosyVoice3ModelDefinition(size_t model, const CosyVoice3ModelScript& script) {
    registerCosyVoice3Kinds();
    using platform::ml::MultiArrayDataType;
    const auto f32 = MultiArrayDataType::float32;
    const auto i32 = MultiArrayDataType::int32;
    SyntheticModelDefinition definition;
    Json parameters = Json::object();
    // Index 3 falls to the default branch and becomes hift.
    switch (model) {
    case 0:
        definition.kind = "cosyvoice3.prefill";
        definition.description = modelDescription({anyShapeArray("inputs_embeds", f32), anyShapeArray("input_len", i32)},
                                                  {anyShapeArray("speech_logits", f32), anyShapeArray("kv_k", f32),
                                                   anyShapeArray("kv_v", f32)});
        break;
    case 1:
        definition.kind = "cosyvoice3.decode";
        definition.description =
            modelDescription({anyShapeArray("inputs_embeds", f32), anyShapeArray("cur_len", i32), anyShapeArray("kv_k", f32),
                              anyShapeArray("kv_v", f32)},
                             {anyShapeArray("speech_logits", f32), anyShapeArray("kv_k_out", f32),
                              anyShapeArray("kv_v_out", f32)});
        parameters["script"] = script.decodeScript;
        // Optional settings are written only when set, so the engine's -1 defaults apply
        // otherwise.
        if (script.stopAfter) parameters["stopAfter"] = *script.stopAfter;
        parameters["stopId"] = script.stopId;
        if (script.rejectBackingsAtStep) parameters["rejectBackingsAtStep"] = *script.rejectBackingsAtStep;
        break;
    case 2:
        definition.kind = "cosyvoice3.flow";
        definition.description = modelDescription(
            {anyShapeArray("token_total", i32), anyShapeArray("num_prompt_tokens", i32), anyShapeArray("prompt_feat", f32),
             anyShapeArray("embedding", f32)},
            {anyShapeArray("mel", script.flowMelType), anyShapeArray("num_prompt_mel", i32)});
        parameters["half"] = script.flowMelType == MultiArrayDataType::float16;
        parameters["promptMelExtra"] = script.flowPromptMelExtra;
        break;
    default:
        definition.kind = "cosyvoice3.hift";
        definition.description = modelDescription({anyShapeArray("mel", f32), anyShapeArray("num_valid_frames", i32)},
                                                  {anyShapeArray("audio", f32), anyShapeArray("audio_length_samples", i32)});
        parameters["extraSamples"] = script.hiftExtraSamples;
        break;
    }
    // Extra parameters are looked up by base name and merged last, so they override any key set
    // above.
    if (const auto it = script.extraParameters.find(cosyVoice3BaseNames()[model]); it != script.extraParameters.end()) {
        for (const auto& [key, value] : it->second.items()) parameters[key] = value;
    }
    definition.parameters = std::move(parameters);
    return definition;
}

void writeCosyVoice3Models(const fs::path& folder, const CosyVoice3ModelScript& script) {
    for (size_t i = 0; i < 4; ++i) {
        // Bundles are written in cosyVoice3BaseNames order, each named after its base name with
        // ".mlmodelc".
        writeSyntheticBundle(folder, cosyVoice3BaseNames()[i] + ".mlmodelc", cosyVoice3ModelDefinition(i, script));
    }
}

SafetensorsWriter idSpeechTable() {
    SafetensorsWriter writer;
    // The size is reserved at 2 bytes per half element, and only the first two elements of each
    // row are filled.
    writer.reserve("speech_embedding", "F16", {cvVocab, cvWidth}, static_cast<uint64_t>(cvVocab * cvWidth * 2));
    for (int64_t row = 0; row < cvVocab; ++row) {
        // Example: row 200 stores 3 and 8, both exact in half precision.
        const float pair[2] = {static_cast<float>(row / 64), static_cast<float>(row % 64)};
        writer.fill("speech_embedding", static_cast<uint64_t>(row * cvWidth * 2), halfBytes(pair));
    }
    return writer;
}

int32_t fedToken(const FeatureProvider& input) {
    const auto embeds = requireArrayInput(input, "inputs_embeds");
    // This inverts idSpeechTable: 3 × 64 + 8 = 200. lround absorbs any rounding in the stored
    // values.
    return static_cast<int32_t>(std::lround(embeds.value(0) * 64 + embeds.value(1)));
}

void writeCosyVoice3RepositoryFolder(const fs::path& folder, const fs::path& runtimeTable,
                                     const CosyVoice3ModelScript& script) {
    writeCosyVoice3Models(folder, script);
    fs::create_directories(folder / "embeddings");
    idSpeechTable().write(folder / "embeddings" / "speech_embedding-fp16.safetensors");
    // overwrite_existing lets a second call replace an earlier copy instead of failing.
    fs::copy_file(runtimeTable, folder / "embeddings" / "embeddings-runtime-fp32.safetensors",
                  fs::copy_options::overwrite_existing);
    writeTokenizerFiles(folder / "tokenizer", tinyVocabJson(), tinyMergesText());
    // The special token id here matches endOfPromptTokens.
    std::ofstream(folder / "tokenizer" / "special_tokens.json") << R"({"special_tokens": {"<|endofprompt|>": 151646}})";
    std::ofstream(folder / "tokenizer" / "tokenizer_config.json") << "{}";
    writeVoice(folder / "voices", "cosyvoice3-default-zh", voiceFile({11, 12, 13}, 6),
               R"({"prompt_text": "ab<|endofprompt|>"})");
}

FakeRepository& publishCosyVoice3Repository(FakeRepositoryService& service, const fs::path& staging,
                                            const fs::path& runtimeTable, const CosyVoice3ModelScript& script) {
    const fs::path folder = staging / "cosyvoice3-repository";
    // Clearing the staging folder first keeps files from an earlier call out of the published
    // repository.
    fs::remove_all(folder);
    writeCosyVoice3RepositoryFolder(folder, runtimeTable, script);
    // The folder's files are added before publish, so the published state includes all of them.
    FakeRepository& repository = service.repository("Tessarlab/CosyVoice3-0.5B-coreml");
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
