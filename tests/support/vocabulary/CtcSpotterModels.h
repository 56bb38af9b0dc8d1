#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArrayDataType.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic CTC models for keyword spotting, driven by the audio: a test "says" a token at a frame
// by putting (token id + 1) into the frame's first sample; every other sample stays 0 (silence).
//  MelSpectrogram  "audio" ([N] or [1, N], float32 or float16), "audio_length" [1] ->
//                  "melspectrogram_features" [1, 1, F] (or [1, 1, F, 1]) with frame f's marker
//                  (the first sample of the frame), "mel_length" [1] = frames holding real samples
//  AudioEncoder    "melspectrogram_features", "mel_length" -> "ctc_head_raw_output" logits
//                  [1, F, V] (or [1, V, 1, F]): the said token, else the blank, scores
//                  spokenLogit and every other class 0; or "ctc_head_output" with the softmax of
//                  those logits. A short window ("mel_length" below F) may have fewer classes.
// F = frames per full window (samples per frame = 240000 / F), V = vocabulary size + 1, the blank
// being the last class.
namespace tessaro::testing::vocabulary {

// The vocabulary of the synthetic models: "<unk>", "▁cat", "▁dog", "▁", "a", "t", "o" (ids 0 to 6).
const CtcModels::Vocabulary& ctcSpotVocabulary();
inline constexpr int ctcSpotBlankId = 7;
inline constexpr int ctcSpotClassCount = 8;
inline constexpr float ctcSpotSpokenLogit = 10.0f;

struct CtcSpotModelOptions {
    int framesPerWindow = 150;  // 1600 samples (0.1 s) per frame
    bool audioRank2 = false;
    platform::ml::MultiArrayDataType audioType = platform::ml::MultiArrayDataType::float32;
    bool melRank4 = false;
    // "mel_length" holds this instead: int32, or float32 for a value no int32 holds (NaN included)
    std::optional<double> melLengthOverride;
    bool encoderChannelsFirst = false;     // [1, V, 1, F]
    bool probabilityOutput = false;        // "ctc_head_output" instead of the raw logits
    platform::ml::MultiArrayDataType logitType = platform::ml::MultiArrayDataType::float32;
    std::optional<std::vector<int64_t>> encoderOutputShape;  // zeros of this shape instead
    std::optional<int> shortWindowClassCount;  // classes of the output for a window with fewer real frames
    bool encoderDeclaresInput1 = false;  // "input_1" float16 [1, 1, 1, 1] as a required input
    bool compiledMarker = true;          // false: the bundles load only once compiled
    // Extra synthetic-backend parameters per bundle file name ("record", "dropOutputs", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;
    // "vocab.json" as written; absent: the vocabulary above; null: no file.
    std::optional<platform::foundation::Json> vocabularyJson;
    bool writeTokenizer = true;
};

// Audio of sampleCount samples with the given tokens said at the given frames (frame -> token id).
std::vector<float> ctcSpotAudio(size_t sampleCount, const std::map<int, int>& spokenTokens,
                                const CtcSpotModelOptions& options = {});

// Writes both bundles, "vocab.json" and "tokenizer.json" into the folder and returns it.
std::filesystem::path writeCtcSpotModelFolder(const std::filesystem::path& folder,
                                              const CtcSpotModelOptions& options = {});

// The folder's bundles opened directly, with the synthetic vocabulary.
CtcModels openCtcSpotModels(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);

// Serves the variant's repository (both bundles, "vocab.json", "tokenizer.json") from the fake
// repository service; `staging` is a scratch folder it is written to first.
FakeRepository& publishCtcSpotRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                         CtcModelVariant variant, const CtcSpotModelOptions& options = {});

}  // namespace tessaro::testing::vocabulary
