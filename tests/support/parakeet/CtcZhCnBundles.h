#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArrayDataType.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/repo/FakeRepositoryService.h"

// A synthetic Mandarin CTC bundle ("parakeet-ctc-zh-cn") whose decoder follows a script of
// winning token ids per frame. The networks, as the recognizer calls them:
//  preprocessor  "audio_signal" [1, N], "audio_length" [1] -> "mel" [1, 1, 1] holding the length,
//                "mel_length" = "audio_length" echoed
//  encoders      "audio_signal", "length" -> "encoder_output" = "audio_signal" passed through
//                (both "Encoder-v2-int8.mlmodelc" and "Encoder-v1-fp32.mlmodelc" are written)
//  decoder       "encoder_output" -> "ctc_logits" [1, T, V]: frame t scores each id its script lists
//                0 and every other id −10, so its lowest listed id wins (an empty list: id 0)
namespace tessaro::testing::parakeet {

inline constexpr int64_t zhCnLogitWidth = 7008;  // above the blank id 7000
inline constexpr int zhCnBlank = 7000;

struct CtcZhCnBundleOptions {
    std::vector<std::vector<int>> frameWinners;  // one list per frame
    int64_t logitWidth = zhCnLogitWidth;
    bool rank2Logits = false;  // "ctc_logits" as [T, V]
    platform::ml::MultiArrayDataType logitType = platform::ml::MultiArrayDataType::float32;
    // Extra synthetic-backend parameters per bundle file name ("record", "dropOutputs", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;
    VocabularyLayout vocabularyLayout = VocabularyLayout::array;
    bool writeVocabulary = true;
};

// The vocabulary of the synthetic set: ids 0 to 5, "▁你", "好", "世", "界", "▁早上", "<|nospeech|>".
const AsrModels::Vocabulary& zhCnTestVocabulary();

// Writes the bundles and "vocab.json" into `folder` and returns it.
std::filesystem::path writeCtcZhCnModelSet(const std::filesystem::path& folder,
                                           const CtcZhCnBundleOptions& options = {});

// Opens a set written by writeCtcZhCnModelSet directly (no download service involved), with the
// test vocabulary.
CtcZhCnManager::Models openCtcZhCnModelSet(const std::filesystem::path& folder, bool useInt8Encoder = true);

// Serves a set from the fake repository service under the Mandarin repository; `staging` is a
// scratch folder it is written to first.
FakeRepository& publishCtcZhCnRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                         const CtcZhCnBundleOptions& options = {});

}  // namespace tessaro::testing::parakeet
