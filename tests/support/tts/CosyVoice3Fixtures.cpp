/*
 * Generates deterministic tensor files and tokenizer texts for the CosyVoice3 tests. Small value
 * functions give each element a value that depends on its row and column, and tableRow turns one
 * of them into a row. The writers lay these rows out as SafetensorsWriter tensors, either as full
 * F16 data or as reserved F32 tables with only chosen rows filled. Voice files and the parity
 * fixture add fixed-shape prompt, speaker and scalar tensors. writeVoice and writeTokenizerFiles
 * put the results on disk.
 */
#include "tests/support/tts/CosyVoice3Fixtures.h"

#include "platform/foundation/Json.h"
#include "tests/support/Files.h"

namespace tessaro::testing {

// row % 8192 keeps the integer part within 13 bits, and column / 1024 needs 10 fractional bits.
// For columns below 1024, every value is therefore exact in float. Example: row 8195, column 512
// gives 3.5.
float textRowValue(int64_t row, int64_t column) {
    return static_cast<float>(row % 8192) + static_cast<float>(column) / 1024.0f;
}

// Text values are never negative and speech values are never positive, so the two tables share no
// non-zero value.
float speechRowValue(int64_t row, int64_t column) { return -textRowValue(row, column); }

// The largest value, 63 + 15/16, needs 10 significant bits, which fits half precision exactly.
// Example: row 65, column 17 gives 1 + 1/16 = 1.0625.
float halfRowValue(int64_t row, int64_t column) {
    return static_cast<float>(row % 64) + static_cast<float>(column % 16) / 16.0f;
}

std::vector<float> tableRow(float (*value)(int64_t, int64_t), int64_t row, int64_t width) {
    std::vector<float> values(static_cast<size_t>(width));
    for (int64_t i = 0; i < width; ++i) values[static_cast<size_t>(i)] = value(row, i);
    return values;
}

// The rows are concatenated in row-major order, then converted to half-precision bytes in one go.
SafetensorsWriter speechEmbeddingFile(int64_t rows, int64_t width) {
    std::vector<float> values;
    values.reserve(static_cast<size_t>(rows * width));
    for (int64_t row = 0; row < rows; ++row) {
        const auto rowValues = tableRow(halfRowValue, row, width);
        values.insert(values.end(), rowValues.begin(), rowValues.end());
    }
    SafetensorsWriter writer;
    writer.tensor("speech_embedding", "F16", {rows, width}, halfBytes(values));
    return writer;
}

SafetensorsWriter runtimeEmbeddingFile(int64_t textRows, int64_t speechRows, const std::vector<int64_t>& filledTextRows,
                                       const std::vector<int64_t>& filledSpeechRows, int64_t textWidth,
                                       int64_t speechWidth) {
    SafetensorsWriter writer;
    // Reserving sizes each tensor at 4 bytes per element without writing its data. Only the rows
    // filled below hold values.
    writer.reserve("text_embedding", "F32", {textRows, textWidth}, static_cast<uint64_t>(textRows * textWidth * 4));
    writer.reserve("speech_embedding", "F32", {speechRows, speechWidth},
                   static_cast<uint64_t>(speechRows * speechWidth * 4));
    for (const int64_t row : filledTextRows) {
        const auto values = tableRow(textRowValue, row, textWidth);
        // The byte offset of a row is row × width × 4. Example: row 2 of width 896 starts at byte
        // 7168.
        writer.fill("text_embedding", static_cast<uint64_t>(row * textWidth * 4), littleEndianBytes(std::span<const float>(values)));
    }
    for (const int64_t row : filledSpeechRows) {
        const auto values = tableRow(speechRowValue, row, speechWidth);
        writer.fill("speech_embedding", static_cast<uint64_t>(row * speechWidth * 4),
                    littleEndianBytes(std::span<const float>(values)));
    }
    return writer;
}

float promptMelValue(size_t index) { return static_cast<float>(index) / 4.0f - 10.0f; }

float speakerValue(size_t index) { return static_cast<float>(index) / 256.0f; }

// The mel holds melFrames × 80 values in row-major order, and promptMelValue maps index 0 to -10
// and index 40 to 0. The speaker vector always has 192 values.
SafetensorsWriter voiceFile(const std::vector<int32_t>& promptSpeechIds, int64_t melFrames) {
    std::vector<float> mel(static_cast<size_t>(melFrames * 80));
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = promptMelValue(i);
    std::vector<float> speaker(192);
    for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = speakerValue(i);
    SafetensorsWriter writer;
    writer.tensor("llm_prompt_speech_ids", "I32", {1, static_cast<int64_t>(promptSpeechIds.size())},
                  littleEndianBytes(std::span<const int32_t>(promptSpeechIds)));
    writer.tensor("prompt_mel", "F32", {1, melFrames, 80}, littleEndianBytes(std::span<const float>(mel)));
    writer.tensor("spk_embedding", "F32", {1, 192}, littleEndianBytes(std::span<const float>(speaker)));
    return writer;
}

std::filesystem::path writeVoice(const std::filesystem::path& folder, const std::string& id,
                                 const SafetensorsWriter& tensors, const std::string& sidecarJson) {
    // The sidecar is written next to the tensor file under the same id; only the tensor path is
    // returned.
    const auto path = folder / (id + ".safetensors");
    tensors.write(path);
    writeFileContents(folder / (id + ".json"), sidecarJson);
    return path;
}

SafetensorsWriter fixtureFile(int64_t tPre) {
    // Six mel frames here match the "num_prompt_mel" value of 6 written below.
    SafetensorsWriter writer = voiceFile({11, 12, 13}, 6);
    std::vector<float> embeds(static_cast<size_t>(tPre * 896));
    // i / 8 needs only 3 fractional bits, so these values stay exact in float.
    for (size_t i = 0; i < embeds.size(); ++i) embeds[i] = static_cast<float>(i) / 8.0f;
    writer.tensor("lm_input_embeds", "F32", {1, tPre, 896}, littleEndianBytes(std::span<const float>(embeds)));
    writer.tensor("decoded_tokens", "I64", {3}, littleEndianBytes<int64_t>({7, 8, 9}));
    writer.tensor("seed", "I32", {1}, littleEndianBytes<int32_t>({42}));
    writer.tensor("num_prompt_mel", "I32", {1}, littleEndianBytes<int32_t>({6}));
    writer.tensor("audio_length_samples", "I64", {1}, littleEndianBytes<int64_t>({2880}));
    return writer;
}

void writeTokenizerFiles(const std::filesystem::path& folder, const std::string& vocabJson,
                         const std::string& mergesText) {
    writeFileContents(folder / "vocab.json", vocabJson);
    writeFileContents(folder / "merges.txt", mergesText);
}

std::string tinyVocabJson() {
    platform::foundation::OrderedJson vocab = {{"a", 0}, {"b", 1}, {"ab", 2}, {"\u0120", 3}, {"\u0120ab", 4},
                                               {"'", 5}, {"t", 6}, {"'t", 7}, {"d", 8}, {"o", 9},
                                               {"n", 10}, {"do", 11}, {"don", 12}, {"'T", 23}};
    // Digits 1 to 9 map "1" to "9" onto 13 to 21. Digit 10 becomes "0" through 10 % 10 and gets
    // 22, just below "'T" at 23.
    for (int digit = 1; digit <= 10; ++digit) vocab[std::to_string(digit % 10)] = 12 + digit;
    return vocab.dump();
}

// After the version header, each line holds one merge pair.
std::string tinyMergesText() { return "#version: 0.2\na b\n\u0120 ab\n' t\n' T\nd o\ndo n\n2 0\n"; }

std::map<std::string, int32_t> endOfPromptTokens() { return {{"<|endofprompt|>", 151646}}; }

}  // namespace tessaro::testing
