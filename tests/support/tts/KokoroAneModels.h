#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/Json.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/G2PModels.h"

// Synthetic stages of the Kokoro chain for the Neural Engine. Each declares its inputs with the
// chain's names and element types (a wrong type fails the prediction) and records every call.
// The values that reach the audio carry the request's style, timbre and speed:
//  albert      input_ids, attention_mask (int32 [1, T]) -> "bert_dur" float32 [1, T, 2]: the ids
//  postAlbert  bert_dur, style_s, speed (float16), input_ids, attention_mask (int32) ->
//              "duration" [1, T] from the per-id table (element type per options), "d" float32
//              [1, T, 2] and "t_en" float16 [1, 2, T], both filled with the speed
//  alignment   pred_dur (int32), d, t_en (float16) -> "en" float32 and "asr" float16 [1, 2, T_a]
//              with T_a the sum of pred_dur, filled with the speed
//  prosody     en, style_s (float16) -> "F0" float32 [1, 2·T_a] = style_s[0], "N" float16 = en[0]
//  noise       F0_curve, style_timbre (float32) -> "x_source_0" float32 [1, T_a] = style_timbre[0],
//              "x_source_1" float32 [1, T_a] = F0_curve[0]
//  vocoder     asr, F0_curve, N_pred, x_source_0, x_source_1, style_timbre (float16) -> "x_pre"
//              float16 [1, T_a, samplesPerFrame]; each frame is F0_curve[0] (style_s[0]),
//              style_timbre[0], asr[0] (the speed), x_source_0[0] (the 32-bit timbre), then 0s
//  tail        x_pre (float32) -> "audio" float32 [1, n]: the same values
namespace tessaro::testing::tts {

struct KokoroAneModelOptions {
    // Frames per token id; a string value is read by strtod ("nan", "inf", "-inf").
    std::map<int32_t, platform::foundation::Json> durations;
    double defaultDuration = 1.0;
    std::string durationType = "float32";  // or "float64", "int32"
    int64_t samplesPerFrame = 4;
    // Extra synthetic-backend parameters per bundle file name ("failPrediction", "dropOutputs").
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// Writes the seven stage bundles into the folder.
void writeKokoroAneStageModels(const std::filesystem::path& folder, const KokoroAneModelOptions& options = {});

// A voice pack of 130560 floats whose value at (row, column) is scale · (row + column / 256):
// row r's timbre starts with scale · r and its style with scale · (r + 0.5), exact in 16 bits.
std::string voicePackBytes(float scale = 1.0f);
float voicePackValue(int64_t row, int64_t column, float scale = 1.0f);
// voicePackBytes(1.0f) with the value at (row, column) replaced.
std::string voicePackBytesWith(int64_t row, int64_t column, float value);

// Graphemes a–z each spelled as the same letter, except "q", which has no phoneme (a word of
// only q's yields nothing).
EnglishG2PModelOptions spellingG2P();
// Makes every English G2P encoder call for a word containing the letter fail while it lives.
std::unique_ptr<ScopedPredictionHook> failG2PWordsContaining(char letter);

struct KokoroAneRepositoryContents {
    KokoroAneModelOptions models;
    // The letters a–z as ids 1–26 and the space as 27.
    std::string vocabulary = defaultVocabulary();
    std::map<std::string, std::string> voices{{"af_heart", voicePackBytes(1.0f)}, {"af_bella", voicePackBytes(2.0f)}};
    std::map<std::string, std::string> mandarinVoices{{"zf_001", voicePackBytes(1.0f)}};
    // Served below "ANE-zh/": the dictionary, HMM and polyphone files.
    std::map<std::string, std::string> mandarinFiles{
        {"assets/pinyin_single.bin", "single"},       {"assets/pinyin_phrases.bin", "phrases"},
        {"assets/jieba_hmm_start.bin", "start"},      {"assets/jieba_hmm_trans.bin", "trans"},
        {"assets/jieba_hmm_emit.bin", "emit"},        {"g2pw/vocab.txt", "vocab"},
        {"g2pw/POLYPHONIC_CHARS.txt", "polyphonic"},
    };
    EnglishG2PModelOptions englishG2P = spellingG2P();

    static std::string defaultVocabulary();
};

// Writes a variant's repository folder as the download would leave it ("ANE": the bundles,
// "vocab.json" and "<voice>.bin"; "ANE-zh": the bundles, "vocab.json", "voices/<voice>.bin",
// "g2pw/g2pw.mlmodelc" and the Mandarin files).
void writeKokoroAneRepositoryFolder(const std::filesystem::path& folder, bool mandarin,
                                    const KokoroAneRepositoryContents& contents = {});

// Serves "Tessarlab/kokoro-82m-coreml": the folders "ANE" and "ANE-zh" and the shared English
// G2P files at its root. `staging` is a scratch folder.
FakeRepository& publishKokoroAneRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                           const KokoroAneRepositoryContents& contents = {});

// ~/.cache/tessaro/Models under the temporary home, and the two repository folders in it.
std::filesystem::path synthesisModelsFolder(const TemporaryHome& home);
std::filesystem::path kokoroAneFolder(const std::filesystem::path& modelsRoot, bool mandarin = false);

}  // namespace tessaro::testing::tts
