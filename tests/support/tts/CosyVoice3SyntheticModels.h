#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArrayDataType.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/SafetensorsWriter.h"

// Synthetic CosyVoice3 models at the engine's fixed shapes, cheap per call:
//  prefill  peaks the last row's logits (row input_len - 1) on the magnitude of element 0 of
//           that row of "inputs_embeds"; marks the caches: kv_k[0] = 0 (steps so far), kv_v[0] = tPre.
//  decode   reads the fed token from "inputs_embeds" (see idSpeechTable), the step n from kv_k[0],
//           checks cur_len = kv_v[0] + n and that no backing is an array it reads; peaks the logits
//           on script[n % size] (n below stopAfter) or on stopId; writes kv_k_out[0] = n + 1 and
//           kv_v_out[0] = kv_v[0], touching nothing else of the caches.
//  flow     a mel [1, 80, 2 x (prompt + generated)] whose frame f holds token_total[f / 2] in every
//           bin; "num_prompt_mel" = 2 x prompt (+ flowPromptMelExtra). The generated tokens end at the last non-zero one.
//  hift     480 samples per valid frame, sample k = mel[0, 0, k / 480]; "audio_length_samples"
//           is that count plus extraSamples.
namespace tessaro::testing::tts {

struct CosyVoice3ModelScript {
    std::vector<int32_t> decodeScript = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111};
    std::optional<int64_t> stopAfter;
    int32_t stopId = 6562;
    // Predictions given output backings fail at this step (the retried step then runs without).
    std::optional<int64_t> rejectBackingsAtStep;
    platform::ml::MultiArrayDataType flowMelType = platform::ml::MultiArrayDataType::float32;
    int64_t hiftExtraSamples = 0;
    // Added to Flow's "num_prompt_mel".
    int64_t flowPromptMelExtra = 0;
    // Bundle base name -> extra bundle parameters (dropOutputs, record, failLoad, ...).
    std::map<std::string, platform::foundation::Json> extraParameters;
};

// The four base names in loading order, with their sub-folders.
const std::vector<std::string>& cosyVoice3BaseNames();
const std::vector<std::string>& cosyVoice3Subfolders();

// The definition of model i (0 prefill, 1 decode, 2 flow, 3 hift). Registers the kinds.
SyntheticModelDefinition cosyVoice3ModelDefinition(size_t model, const CosyVoice3ModelScript& script = {});
// The four compiled bundles at the top of the folder.
void writeCosyVoice3Models(const std::filesystem::path& folder, const CosyVoice3ModelScript& script = {});

// A 6761-row F16 speech table whose row r holds r / 64 in element 0 and r % 64 in element 1 (exact
// in half precision), the rest zero.
SafetensorsWriter idSpeechTable();
// The token a decode call was fed.
int32_t fedToken(const platform::ml::FeatureProvider& input);

// The whole engine folder as a repository folder holds it: the four bundles at the top,
// "embeddings/speech_embedding-fp16.safetensors" (idSpeechTable), "embeddings/
// embeddings-runtime-fp32.safetensors" (the given file, copied), "tokenizer/" with vocab.json,
// merges.txt (the tiny tokenizer), special_tokens.json and tokenizer_config.json, and the default
// voice "voices/cosyvoice3-default-zh.safetensors" (prompt ids 11, 12, 13; 6 mel frames) with its
// sidecar (prompt text "ab<|endofprompt|>").
void writeCosyVoice3RepositoryFolder(const std::filesystem::path& folder, const std::filesystem::path& runtimeTable,
                                     const CosyVoice3ModelScript& script = {});
// Serves that folder as "Tessarlab/CosyVoice3-0.5B-coreml"; `staging` is a scratch folder.
FakeRepository& publishCosyVoice3Repository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                            const std::filesystem::path& runtimeTable,
                                            const CosyVoice3ModelScript& script = {});

}  // namespace tessaro::testing::tts
