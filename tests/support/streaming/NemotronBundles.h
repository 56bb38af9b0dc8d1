#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/PCMBuffer.h"
#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/streaming/EouBundles.h"

// Synthetic Nemotron models. Every model counts its calls since it was loaded and can fail on a
// chosen one ("failingCall", 1-based, through bundleParameters).
//  preprocessor  "mel" [1, melBins, melFrames] whose element (bin, frame) of the n-th call
//                (0-based) is melValue(n, bin, frame) (model name "preprocessor").
//  encoder       reads the chunk number n from "cache_len"; "encoded" is [1, 3, T] whose frame t
//                holds (n, t, the encoder's call number); "cache_len_out" is n + 1 and, when advanceCaches, the channel and
//                time caches come back plus one, else as given (model name "encoder_int8").
//  decoder       "decoder_out" [1, 2, 1] holding (token, 0); "h_out" = "h_in" + 1, "c_out" =
//                "c_in" + 1.
//  joint         scores one id highest per call: the blank ("alwaysBlank"), neverBlankToken
//                ("neverBlank"), or, "scripted", at step s of encoder frame (chunk, frame)
//                tokens[s] of the matching entry and the blank past its end or without an
//                entry. Steps count the calls on one frame of one encoder call in a row; a
//                failure starts afresh.
//  tokenizer.json  id n → "▁w<n>" for n below the blank, unless a vocabulary is given.
namespace tessaro::testing::nemotron {

enum class JointMode { scripted, alwaysBlank, neverBlank };

// Tokens of one encoder frame (chunk, frame), step by step.
using JointScriptEntry = eou::JointScriptEntry;

struct NemotronBundleOptions {
    // The repository the bundle is published as.
    NemotronChunkSize chunkSize = NemotronChunkSize::ms1120;
    // Written as "metadata.json" with every key when given; the models follow it (else the defaults).
    std::optional<NemotronStreamingConfig> geometry{};
    // "metadata.json" as it stands, instead of the geometry's.
    std::optional<std::string> metadataText{};
    // Preprocessor; defaults from the geometry.
    std::optional<int64_t> melFrames{};
    std::optional<int64_t> melBins{};
    // Encoder.
    int64_t encodedFrames = 2;
    bool advanceCaches = true;
    // Joint.
    JointMode jointMode = JointMode::scripted;
    std::vector<JointScriptEntry> script{};
    int64_t neverBlankToken = 0;
    bool emptyLogits = false;
    bool record = true;  // every model records its inputs
    // "mel", "encoded", "decoder_out" and "logits" come back with every stride doubled.
    bool stridedOutputs = false;
    // Extra parameters of one bundle by file name ("dropOutputs", "failingCall", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters{};
    std::optional<std::string> vocabulary{};
};

// A small geometry: 4 bins, 4 new and 2 carried mel frames (6 in all, 640 samples a chunk),
// 2 × 3 prediction-network state, blank 5, small caches, chunks of 40 ms.
NemotronStreamingConfig smallGeometry();

// The preprocessor's value; exact in float for calls below 16, bins below 1000 and frames below 1000.
float melValue(int64_t call, int64_t bin, int64_t frame);

void registerNemotronKinds();
// Writes the six entries into folder (no "metadata.json" without geometry or metadataText).
void writeNemotronModelFolder(const std::filesystem::path& folder, const NemotronBundleOptions& options = {});
// Serves the bundle as the chunk size's repository (with "metadata.json" "{}" when the options
// give none); `staging` is an empty scratch folder.
FakeRepository& publishNemotronRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                          const NemotronBundleOptions& options = {});
// Encoder calls, in this process, whose "cache_channel" input was the very array the same encoder
// returned as "cache_channel_out" on its previous call.
int64_t cachesPassedOn();
// A 16 kHz mono float buffer of sampleCount samples of `value`.
platform::audio::PCMBuffer nemotronMonoBuffer(size_t sampleCount, float value = 0.1f);
// The "▁w<n>" vocabulary's text of the ids.
std::string nemotronWords(const std::vector<int64_t>& ids);

}  // namespace tessaro::testing::nemotron
