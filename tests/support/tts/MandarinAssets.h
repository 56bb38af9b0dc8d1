#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MultiArrayDataType.h"

// Writers of the Mandarin asset files, byte for byte as the readers expect them; a test cuts the
// result wherever it likes.
namespace tessaro::testing::tts {

struct PinyinSingleRecord {
    uint32_t codePoint = 0;
    std::vector<std::string> readings;
};

struct PinyinPhraseRecord {
    std::string text;
    std::vector<std::string> readings;
};

// "pinyin_single.bin" and "pinyin_phrases.bin": records in the given order, duplicates kept.
std::string pinyinSinglesBytes(const std::vector<PinyinSingleRecord>& records);
std::string pinyinPhrasesBytes(const std::vector<PinyinPhraseRecord>& records);

// "vocab.txt": the tokens joined by LF, with a final LF.
std::string bertVocabText(const std::vector<std::string>& tokens);
// "POLYPHONIC_CHARS.txt": a line "<character>\t<label>" per pair, in order, LF after each.
std::string polyphonicCharsText(const std::vector<std::pair<std::string, std::string>>& pairs);

// The synthetic g2pW model: takes "input_ids", "attention_mask", "token_type_ids" [1, L] and
// "target_position" [1] (all 32-bit integers, refused otherwise) and answers [1, labelCount]
// scores: the table's row for the token id at the target position, else defaultScores. A
// missing score (nullopt) is NaN. Its calls are recorded under the model name "g2pw".
struct G2pwModelOptions {
    std::map<int32_t, std::vector<std::optional<double>>> scoresByToken;
    std::vector<std::optional<double>> defaultScores;
    platform::ml::MultiArrayDataType dataType = platform::ml::MultiArrayDataType::float32;
    std::string outputName = "logits";
};

// Writes "g2pw.mlmodelc" into the folder and returns its path.
std::filesystem::path writeG2pwModel(const std::filesystem::path& folder, const G2pwModelOptions& options = {});
// The "target_position" of each recorded call of the g2pW model, in call order.
std::vector<int32_t> recordedG2pwTargets();

}  // namespace tessaro::testing::tts
