/*
 * Tests the two embedding tables. CosyVoice3SpeechEmbeddings reads one fp16 speech_embedding
 * tensor and hands out float32 rows. CosyVoice3TextEmbeddings holds fp32 text and speech tables
 * and assembles the language-model input rows. Each table file is written as safetensors into a
 * temporary home and then opened, and row values are compared against tableRow for the same id.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextEmbeddings.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3SpeechEmbeddings.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"

namespace tessaro {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::SafetensorsWriter;

// One broken file, the error kind and detail it must raise, and a label for the trace.
struct RefusedTable {
    const char* what;
    SafetensorsWriter file;
    CosyVoice3Error::Case kind;
    std::string detail;
};

class CosyVoice3EmbeddingsTest : public ::testing::Test {
protected:
    std::filesystem::path write(const SafetensorsWriter& writer, const std::string& name = "table.safetensors") {
        const auto path = home_.root() / name;
        writer.write(path);
        return path;
    }

    // Constructing the table from the path must throw on its own, before any row is read.
    template <typename Table, size_t count>
    void expectRefused(const RefusedTable (&cases)[count]) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto path = write(c.file);
            const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { Table table(path); });
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }

    testing::TemporaryHome home_;
};

TEST_F(CosyVoice3EmbeddingsTest, SpeechRowsArriveAsExactFloats) {
    const CosyVoice3SpeechEmbeddings table(write(testing::speechEmbeddingFile(CosyVoice3Constants::speechVocab)));
    // A width of 896 is the embed dimension the broken-table cases are checked against.
    EXPECT_EQ(table.numTokens(), 6761);
    EXPECT_EQ(table.embedDim(), 896);
    // Row 1, value 0 is 1.0: the half bits 0x3C00.
    const MultiArray one = table.embedding(1);
    // Each row comes back shaped [1, 1, 896] as float32.
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{1, 1, 896}));
    EXPECT_EQ(one.data<float>()[0], 1.0f);
    const MultiArray last = table.embedding(6760);
    const auto expected = testing::tableRow(testing::halfRowValue, 6760);
    EXPECT_EQ(std::vector<float>(last.data<float>(), last.data<float>() + 896), expected);

    // Ids outside [0, 6761) are refused at both ends.
    for (const int32_t id : {6761, -1}) {
        const auto error = testing::errorThrownBy<CosyVoice3Error>([&] { table.embedding(id); });
        EXPECT_EQ(error.description(), "CosyVoice3 shape mismatch: speech token id " + std::to_string(id) +
                                           " out of range [0, 6761)");
    }
}

TEST_F(CosyVoice3EmbeddingsTest, CopyHonoursTheLastStrideAndTouchesNothingElse) {
    const CosyVoice3SpeechEmbeddings table(write(testing::speechEmbeddingFile(4)));
    std::vector<float> storage(1792, -5.0f);
    // Strides {1792, 1792, 2} put the row on every second float of the storage, so the odd slots
    // must keep their -5.
    MultiArray strided(storage.data(), {1, 1, 896}, MultiArrayDataType::float32, {1792, 1792, 2});
    table.copyEmbedding(3, strided);
    for (size_t i = 0; i < 896; ++i) {
        EXPECT_EQ(storage[2 * i], testing::halfRowValue(3, static_cast<int64_t>(i))) << i;
        if (2 * i + 1 < storage.size()) {
            EXPECT_EQ(storage[2 * i + 1], -5.0f) << i;
        }
    }
}

TEST_F(CosyVoice3EmbeddingsTest, CopyChecksItsDestination) {
    const CosyVoice3SpeechEmbeddings table(write(testing::speechEmbeddingFile(4)));
    MultiArray half({1, 1, 896}, MultiArrayDataType::float16);
    MultiArray narrow({1, 1, 448}, MultiArrayDataType::float32);
    const auto wrongType = testing::errorThrownBy<CosyVoice3Error>([&] { table.copyEmbedding(0, half); });
    // The destination must be float32 and have at least 896 values on its last axis.
    EXPECT_EQ(wrongType.detail(), "copyEmbedding expects a float32 array, got float16");
    const auto tooNarrow = testing::errorThrownBy<CosyVoice3Error>([&] { table.copyEmbedding(0, narrow); });
    EXPECT_EQ(tooNarrow.detail(), "copyEmbedding expects at least 896 values on the last axis, got shape=[1, 1, 448]");
}

TEST_F(CosyVoice3EmbeddingsTest, BrokenSpeechTablesAreRefused) {
    SafetensorsWriter f32;
    // reserve declares a full table of 6761 × 896 × 4 bytes, so only the dtype is wrong.
    f32.reserve("speech_embedding", "F32", {6761, 896}, 6761ull * 896 * 4);
    SafetensorsWriter other;
    other.tensor("text_embedding", "F16", {1, 896}, std::vector<uint8_t>(1792, 0));
    SafetensorsWriter rank3;
    rank3.tensor("speech_embedding", "F16", {1, 1, 896}, std::vector<uint8_t>(1792, 0));
    SafetensorsWriter shortTable;
    // Shape [3, 896] F16 declares 3 × 896 × 2 = 5376 bytes, but only 3594 are written.
    shortTable.tensor("speech_embedding", "F16", {3, 896}, std::vector<uint8_t>(1792 * 2 + 10, 0));
    const RefusedTable cases[] = {
        {"no table", other, CosyVoice3Error::Case::embeddingTableMissing, "speech_embedding"},
        {"float32", f32, CosyVoice3Error::Case::invalidShape,
         "speech_embedding expects [vocab, 896] fp16, got shape=[6761, 896] dtype=F32"},
        {"rank 3", rank3, CosyVoice3Error::Case::invalidShape,
         "speech_embedding expects [vocab, 896] fp16, got shape=[1, 1, 896] dtype=F16"},
        {"narrow", testing::speechEmbeddingFile(2, 1024), CosyVoice3Error::Case::invalidShape,
         "speech_embedding dim=1024 does not match CosyVoice3 embedDim=896"},
        {"short", shortTable, CosyVoice3Error::Case::invalidShape,
         "speech_embedding holds 3594 bytes, fewer than its shape [3, 896] F16 declares"},
    };
    expectRefused<CosyVoice3SpeechEmbeddings>(cases);
}

TEST_F(CosyVoice3EmbeddingsTest, BrokenRuntimeTablesAreRefused) {
    // Both tables have two rows, and each case sets the widths.
    const auto tables = [](int64_t textWidth, int64_t speechWidth) {
        return testing::runtimeEmbeddingFile(2, 2, {}, {}, textWidth, speechWidth);
    };
    auto halfText = tables(896, 896);
    // remove returns the writer, so the replacement tensor can be chained onto it.
    halfText.remove("text_embedding").tensor("text_embedding", "F16", {2, 896}, std::vector<uint8_t>(3584, 0));
    auto flatSpeech = tables(896, 896);
    flatSpeech.remove("speech_embedding").tensor("speech_embedding", "F32", {1792}, std::vector<uint8_t>(7168, 0));
    auto shortSpeech = tables(896, 896);
    shortSpeech.remove("speech_embedding").tensor("speech_embedding", "F32", {2, 896}, std::vector<uint8_t>(7000, 0));
    // The runtime file needs both tables as rank-2 fp32 tensors of equal width 896 with enough
    // bytes. A width mismatch is reported before the comparison with the constant, as the 1024/896
    // case shows. The short speech table declares 2 × 896 × 4 = 7168 bytes and holds 7000.
    const RefusedTable cases[] = {
        {"no text table", tables(896, 896).remove("text_embedding"), CosyVoice3Error::Case::embeddingTableMissing,
         "text_embedding"},
        {"no speech table", tables(896, 896).remove("speech_embedding"),
         CosyVoice3Error::Case::embeddingTableMissing, "speech_embedding"},
        {"half text", halfText, CosyVoice3Error::Case::invalidShape,
         "text_embedding expects [vocab, 896] fp32, got shape=[2, 896] dtype=F16"},
        {"flat speech", flatSpeech, CosyVoice3Error::Case::invalidShape,
         "speech_embedding expects [vocab, 896] fp32, got shape=[1792] dtype=F32"},
        {"widths differ", tables(1024, 896), CosyVoice3Error::Case::invalidShape,
         "text_embedding dim=1024 != speech_embedding dim=896"},
        {"both too wide", tables(1024, 1024), CosyVoice3Error::Case::invalidShape,
         "embed_dim=1024 does not match CosyVoice3Constants.embedDim=896"},
        {"short speech", shortSpeech, CosyVoice3Error::Case::invalidShape,
         "speech_embedding holds 7000 bytes, fewer than its shape [2, 896] F32 declares"},
    };
    expectRefused<CosyVoice3TextEmbeddings>(cases);
}

TEST_F(CosyVoice3EmbeddingsTest, AssemblyOrdersStartTextTaskAndPromptRows) {
    const CosyVoice3TextEmbeddings tables(
        write(testing::runtimeEmbeddingFile(20, 6761, {3, 4, 5}, {6561, 6563, 100, 200})));
    EXPECT_EQ(tables.textVocab(), 20);
    EXPECT_EQ(tables.speechVocab(), 6761);
    EXPECT_EQ(tables.embedDim(), 896);

    // Rows run as follows: start id 6561 from the speech table, text ids 3, 4 and 5 from the text
    // table, task id 6563 from the speech table, then prompt speech ids 100 and 200. That gives 1
    // + 3 + 1 + 2 = 7.
    const auto [embeds, tPre] = tables.assembleLmInput({3, 4, 5}, {100, 200}, 6561, 6563);
    ASSERT_EQ(tPre, 7);
    EXPECT_EQ(embeds.shape(), (std::vector<int64_t>{1, 7, 896}));
    const struct {
        float (*value)(int64_t, int64_t);
        int64_t id;
    } rows[] = {{testing::speechRowValue, 6561}, {testing::textRowValue, 3},   {testing::textRowValue, 4},
                {testing::textRowValue, 5},      {testing::speechRowValue, 6563}, {testing::speechRowValue, 100},
                {testing::speechRowValue, 200}};
    for (size_t row = 0; row < std::size(rows); ++row) {
        const float* values = embeds.data<float>() + row * 896;
        EXPECT_EQ(std::vector<float>(values, values + 896), testing::tableRow(rows[row].value, rows[row].id))
            << "row " << row;
    }

    // With no text and no prompt only the start and task rows remain; index 896 + 1 is the second
    // value of the task row.
    const auto [bare, bareRows] = tables.assembleLmInput({}, {}, 6561, 6563);
    EXPECT_EQ(bareRows, 2);
    EXPECT_EQ(bare.data<float>()[896 + 1], testing::speechRowValue(6563, 1));
}

TEST_F(CosyVoice3EmbeddingsTest, AssemblyStopsAtTheFirstIdOutsideItsTable) {
    const CosyVoice3TextEmbeddings tables(write(testing::runtimeEmbeddingFile(20, 6761, {}, {})));
    // The first bad id is reported, and text ids are checked before prompt ids, so -1 is named
    // rather than 7000.
    const struct {
        std::vector<int32_t> text;
        std::vector<int32_t> prompt;
        std::string detail;
    } cases[] = {
        {{1, 20}, {}, "text token id 20 out of range [0, 20)"},
        {{-1}, {7000}, "text token id -1 out of range [0, 20)"},
        {{1}, {6761}, "speech token id 6761 out of range [0, 6761)"},
    };
    for (const auto& c : cases) {
        const auto error =
            testing::errorThrownBy<CosyVoice3Error>([&] { tables.assembleLmInput(c.text, c.prompt, 6561, 6563); });
        EXPECT_EQ(error.detail(), c.detail);
    }
}

}  // namespace
}  // namespace tessaro
