#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/ASR/Qwen3/Qwen3AsrModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

// A synthetic Qwen3 bundle, as the recognizer calls it:
//  audio encoder  "mel_input" [1, 128, 100] -> "audio_features" [1, F, 1024]; every value of
//                 frame i of the engine's w-th call (from 0) is qwen3FeatureValue(w, i)
//  decoder        stateful; "hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
//                 "attention_mask" [1, 1, q, L] -> "logits" [1, 1, W]: 0 everywhere but 1 at the
//                 script's winner of the call (151645 past the script's end). The state counts
//                 the positions it has seen; a mask whose last extent is not that count plus L fails.
//  table          a sparse "qwen3_asr_embeddings.bin" of the exact size whose rows of the prompt's
//                 special ids and of the vocabulary hold qwen3TableValue(id, j); other rows are 0
//  vocabulary     byte-level pieces (qwen3TestVocabulary)
namespace tessaro::testing::qwen3 {

inline constexpr int64_t helloId = 1000;   // "Ġhello"
inline constexpr int64_t worldId = 1001;   // "Ġworld"
inline constexpr int64_t eAcuteLeadId = 1002;   // the byte 0xC3 alone
inline constexpr int64_t eAcuteTrailId = 1003;  // the byte 0xA9 alone
inline constexpr int64_t markerId = 151704;

float qwen3FeatureValue(int64_t window, int64_t frame);
float qwen3TableValue(int64_t tokenId, int64_t column);

enum class EmbeddingTableShape { valid, sevenBytes, vocabularyOneBelow, oneByteShort };

struct Qwen3BundleOptions {
    std::vector<int64_t> decoderWinners;
    int64_t logitCount = 151936;
    int64_t encoderFramesPerWindow = 13;
    // A kind of the test's own for the encoder (it gets the same description and parameters).
    std::string encoderKind = "qwen3Encoder";
    bool asPackages = false;  // ".mlpackage" folders instead of compiled bundles
    EmbeddingTableShape table = EmbeddingTableShape::valid;
    bool writeTable = true;
    // The vocabulary file's contents; empty: the test vocabulary.
    std::string vocabularyJson;
    // Extra synthetic-backend parameters per bundle file name ("record", "dropOutputs", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// piece -> id of the test vocabulary.
const std::map<std::string, int64_t>& qwen3TestVocabulary();

void writeQwen3EmbeddingTable(const std::filesystem::path& path, EmbeddingTableShape shape);

// Writes both models, the table and "vocab.json" into the folder and returns it.
std::filesystem::path writeQwen3ModelSet(const std::filesystem::path& folder, const Qwen3BundleOptions& options = {});

// Serves a variant's set from the fake repository service, with a few bytes standing in for the
// table (downloads do not read it). `staging` is a scratch folder.
FakeRepository& publishQwen3Repository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                       Qwen3AsrVariant variant);

}  // namespace tessaro::testing::qwen3
