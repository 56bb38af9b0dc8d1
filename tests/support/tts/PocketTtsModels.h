#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/Model.h"

// Synthetic PocketTTS models. Every model returns new arrays and never writes an input.
//
// Step models ("cond_step", "flowlm_step"): inputs "cache<i>" [2, 1, 512, 16, 64] and "position<i>"
// [1] for each layer (undeclared, so of either float type), plus "conditioning" [1, 1, 1024] or "sequence" [1, 1, 32]
// and "bos_emb" [32]. With p the layer's position input, each call gives:
//  - the position output p + 1;
//  - copying mode: a copy of the cache whose row p (when 0 <= p < 512) holds the step's input row
//    (the 1024 conditioning values, or the 32 sequence values then zeros) plus the layer index in
//    plane 0 and plus layer + 0.5 in plane 1; pass-through mode: the cache input array itself;
//  - flowlm_step only: "transformer" value j = p + (sequence[j % 32], or 0.5 when that is NaN), and
//    the end-of-speech logit p - eosPosition, plus 0.25 when the sequence's first value is NaN; or,
//    with an EosScript, the logit the script gives the call's step within its chunk (a call whose
//    sequence starts with NaN is step 0; each later call counts one up, so one generation at a
//    time per loaded model).
// Positions, caches and the flowlm outputs are float16 with float16Outputs.
//
// Flow decoder ("flow_decoder"): "transformer_out" [1, 1024], "latent" [1, 32], "s" and "t" [1, 1];
// its first declared output is the velocity v[i] = transformer_out[i] + 0.5 * latent[i] + s + 2 * t.
// It records its calls (SyntheticBackend::recordedCalls("flow_decoder")).
//
// Mimi decoder ("mimi_decoder"): "latent" [1, 32] and the state inputs of mimiDecoderStates();
// every state output is its input + 1, and audio sample k is latent[k % 32] + 100 * attn0_offset.
// It records its calls.
//
// Mimi encoder ("mimi_encoder"): "audio" [1, 1, N] -> "conditioning" [1, N / 1920, embDim] whose
// row f holds samples f * 1920 + d for d = 0 .. embDim - 1.
namespace tessaro::testing::pocket_tts {

using Shape = std::vector<int64_t>;
using NamedShape = std::pair<std::string, Shape>;

enum class StepModelKind { condStep, flowlmStep };
enum class StepMode { copying, passThrough };

// The end-of-speech logit by step within a chunk: `earlier` before fromStep, `value` from it on.
struct EosScript {
    int64_t fromStep = 0;
    float value = -3.9f;
    float earlier = -10;

    // A logit that never ends speech.
    static EosScript never() { return {0, -10, -10}; }
};

struct StepModelOptions {
    StepModelKind kind = StepModelKind::condStep;
    StepMode mode = StepMode::copying;
    int64_t layers = 6;
    // Output names in layer order; empty: "new_cache_<2i+1>_x" and "pos_<i>".
    std::vector<std::string> cacheOutputs{};
    std::vector<std::string> positionOutputs{};
    std::optional<std::string> transformerOutput = "transformer";  // flowlm_step only
    std::optional<std::string> eosOutput = "eos_logit";            // flowlm_step only
    int64_t transformerValues = 1024;  // elements of the transformer output, declared [1, 1, 1024]
    float eosPosition = 1000;
    std::optional<EosScript> eosScript{};
    bool float16Outputs = false;
    std::vector<NamedShape> extraOutputs{};  // declared after the others, given as zeros
    platform::foundation::Json bundleParameters = platform::foundation::Json::object();  // dropOutputs, ...
};

// Cache and position output names of the defaults.
std::string defaultCacheOutput(int64_t layer);
std::string defaultPositionOutput(int64_t layer);

// Writes "cond_step.mlmodelc" or "flowlm_step.mlmodelc" into the folder and loads it.
platform::ml::Model loadStepModel(const std::filesystem::path& folder, const StepModelOptions& options = {});

struct FlowDecoderOptions {
    std::string velocityOutput = "velocity";
    int64_t velocityValues = 32;
    std::vector<std::string> laterOutputs{};  // declared after the velocity, given as [1, 1] zeros
    platform::foundation::Json bundleParameters = platform::foundation::Json::object();
};

platform::ml::Model loadFlowDecoder(const std::filesystem::path& folder, const FlowDecoderOptions& options = {});
// The (s, t) of each recorded flow decoder call, in order.
std::vector<std::pair<float, float>> flowDecoderTimes();

enum class MimiOutputNames {
    sameAsInputs,  // every state output is named like its input
    byShape,       // var_<n> names that pair by shape and number only
};

struct MimiDecoderOptions {
    MimiOutputNames names = MimiOutputNames::byShape;
    bool float16Audio = false;
    int64_t audioValues = 1920;
    platform::foundation::Json bundleParameters = platform::foundation::Json::object();
};

// The decoder's state inputs: "attn0_offset" [1], "attn1_offset" [1], "conv0_prev" [1, 8, 6], and
// "extra_state" [2], which is in no canonical order (optional, never fed).
std::vector<NamedShape> mimiDecoderStates();
// The output that carries each state input under byShape names (attn0_offset -> var_7, ...), and
// the audio output.
std::string mimiStateOutput(const std::string& input, MimiOutputNames names);
std::string mimiAudioOutput(MimiOutputNames names);

platform::ml::Model loadMimiDecoder(const std::filesystem::path& folder, const MimiDecoderOptions& options = {});

struct MimiEncoderOptions {
    int64_t embDim = 1024;
    bool float16 = false;
    int64_t rank = 3;  // 2 gives [N / 1920, embDim]
    int64_t batch = 1;  // the first dimension of a rank-3 output; 0 gives an output without values
    platform::foundation::Json bundleParameters = platform::foundation::Json::object();
};

platform::ml::Model loadMimiEncoder(const std::filesystem::path& folder, const MimiEncoderOptions& options = {});

// A model that only declares its inputs and outputs (32-bit float arrays of the shapes; an empty
// shape declares none) and gives nothing: enough for output discovery.
platform::ml::Model loadDescribedModel(const std::filesystem::path& folder, const std::string& bundleName,
                                       const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs);

}  // namespace tessaro::testing::pocket_tts
