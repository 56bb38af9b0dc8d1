#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArrayDataType.h"
#include "speech/ASR/Cohere/CoherePipeline.h"

// A synthetic Cohere model set, as the pipeline calls it:
//  encoder  "input_features" [1, 128, 3500] float32, "feature_length" [1] int32 -> "hidden_states"
//           [1, S, H] of cohereHiddenValue; with hiddenRank 1 the output is [S * H]. Records every
//           call in the synthetic backend's log (model "cohere_encoder").
//  decoder  under the variant's file name. Decoding d (counted by calls at position 0) picks its
//           winner at position p from scripts[min(d, last)][p]; past the script's end the end token.
//           "logits" holds scoreCount scores of scoreType, 0 but 1 at the winner. Every returned
//           cache holds cohereCacheMarker(position, cache) in its first element (two sets of
//           caches serve the calls in turn, so one decoding at a time); each call is logged
//           (cohereDecoderCalls) with what it was given.
//  vocab    "vocab.json" of cohereTestVocabulary, or the given text.
namespace tessaro::testing::cohere {

inline constexpr int32_t helloId = 100;   // "▁hello"
inline constexpr int32_t worldId = 101;   // "▁world"
inline constexpr int32_t plainId = 102;   // "x", no word mark
inline constexpr int32_t nonHexId = 103;  // "<0xZG>": byte form, no hex digits
inline constexpr int32_t controlId = 104;  // "<|nocaps|>"
inline constexpr int32_t euroFirstId = 200;   // "<0xE2>"
inline constexpr int32_t euroSecondId = 201;  // "<0x82>"
inline constexpr int32_t euroThirdId = 202;   // "<0xAC>"

// How the decoder declares "k_cache_0".
enum class CacheDeclaration { float16, float32, notAnArray, absent };

struct CohereModelOptions {
    CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v2;
    std::vector<std::vector<int32_t>> scripts;
    int64_t scoreCount = 256;
    platform::ml::MultiArrayDataType scoreType = platform::ml::MultiArrayDataType::float32;
    CacheDeclaration cache = CacheDeclaration::float16;
    int64_t encoderFrames = 438;
    int64_t encoderWidth = 4;
    int64_t hiddenRank = 3;
    bool writeEncoder = true;
    // The vocabulary file's contents; empty: the test vocabulary.
    std::string vocabularyJson;
    // Extra synthetic-backend parameters per bundle file name ("dropOutputs", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// What one decoder call was given.
struct CohereDecoderCall {
    int32_t inputId = 0;
    int32_t positionId = 0;
    platform::ml::MultiArrayDataType maskType = platform::ml::MultiArrayDataType::float32;
    std::vector<int64_t> attentionMaskShape;
    std::vector<double> attentionMask;
    std::vector<double> crossAttentionMask;
    platform::ml::MultiArrayDataType cacheType = platform::ml::MultiArrayDataType::float32;
    // Per cache (k then v for each layer): its first element, and whether it is the very array
    // this decoder returned for it at the call before.
    std::vector<double> cacheMarkers;
    std::vector<bool> cachesAreLastOutputs;
};

float cohereHiddenValue(int64_t frame, int64_t column);
// Marker of the cache at index (2 * layer + 0 for k, + 1 for v) returned at position p.
double cohereCacheMarker(int64_t position, int64_t cacheIndex);

// id -> piece of the test vocabulary.
const std::map<int64_t, std::string>& cohereTestVocabulary();

// Writes the encoder, the decoder and "vocab.json" into the folder and returns it.
std::filesystem::path writeCohereModelSet(const std::filesystem::path& folder, const CohereModelOptions& options = {});

std::vector<CohereDecoderCall> cohereDecoderCalls();
void clearCohereDecoderCalls();

// A front end with the model's settings (window 400, power spectrum).
CohereMelSpectrogram::Config cohereTestMelConfig();

}  // namespace tessaro::testing::cohere
