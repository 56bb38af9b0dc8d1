#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro::testing {

// Values of the synthetic embedding tables, exact in their element type, different per row
// and per table.
float textRowValue(int64_t row, int64_t column);     // (row % 8192) + column / 1024
float speechRowValue(int64_t row, int64_t column);   // -(row % 8192) - column / 1024
float halfRowValue(int64_t row, int64_t column);     // (row % 64) + (column % 16) / 16, exact in half
std::vector<float> tableRow(float (*value)(int64_t, int64_t), int64_t row, int64_t width = 896);

// "speech_embedding" F16 [rows, width], every row filled with halfRowValue.
SafetensorsWriter speechEmbeddingFile(int64_t rows, int64_t width = 896);
// "text_embedding" and "speech_embedding", both F32, with only the listed rows filled (the others
// are holes once written): a full-size table costs only the rows a test reads.
SafetensorsWriter runtimeEmbeddingFile(int64_t textRows, int64_t speechRows, const std::vector<int64_t>& filledTextRows,
                                       const std::vector<int64_t>& filledSpeechRows, int64_t textWidth = 896,
                                       int64_t speechWidth = 896);

// A voice's tensors: "llm_prompt_speech_ids" I32 [1, N], "prompt_mel" F32 [1, frames, 80] and
// "spk_embedding" F32 [1, 192], with values from the functions below.
SafetensorsWriter voiceFile(const std::vector<int32_t>& promptSpeechIds, int64_t melFrames);
float promptMelValue(size_t index);
float speakerValue(size_t index);
// A voice file "<id>.safetensors" and its sidecar "<id>.json" with the given JSON text.
std::filesystem::path writeVoice(const std::filesystem::path& folder, const std::string& id,
                                 const SafetensorsWriter& tensors, const std::string& sidecarJson);

// A parity fixture: the voice tensors plus "lm_input_embeds" F32 [1, tPre, 896] (value i is i / 8),
// "decoded_tokens" I64 [3] (7, 8, 9), "seed" I32 [1] (42), "num_prompt_mel" I32 [1] (6) and
// "audio_length_samples" I64 [1] (2880).
SafetensorsWriter fixtureFile(int64_t tPre);

// A tokenizer folder: "vocab.json" and "merges.txt" with the given texts.
void writeTokenizerFiles(const std::filesystem::path& folder, const std::string& vocabJson,
                         const std::string& mergesText);
// A tiny vocabulary in byte-mapped characters: "a" 0, "b" 1, "ab" 2, "Ġ" (the space) 3, "Ġab" 4,
// "'" 5, "t" 6, "'t" 7, "d" 8, "o" 9, "n" 10, "do" 11, "don" 12, the digits "1" 13 ... "9" 21,
// "0" 22, "'T" 23; merges "a b", "Ġ ab", "' t", "' T", "d o", "do n" and "2 0" (whose result is
// not in the vocabulary).
std::string tinyVocabJson();
std::string tinyMergesText();
// The special-token map with "<|endofprompt|>" as 151646.
std::map<std::string, int32_t> endOfPromptTokens();

}  // namespace tessaro::testing
