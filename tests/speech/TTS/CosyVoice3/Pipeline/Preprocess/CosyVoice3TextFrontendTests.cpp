/*
 * Tests the text front end that turns prompt and target text, through a Qwen2 BPE tokenizer and an
 * embedding table on disk, into LM input rows, along with the Chinese normalizer's rewrites and
 * the chunker's speech-token estimates and split points. The fixture writes the tokenizer files
 * and a sparse full-size embedding file into a temporary home before each test. frontend() then
 * loads both from there, so any test can build a fresh front end.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextFrontend.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3ChineseNormalizer.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextChunker.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"

namespace tessaro {
namespace {

using testing::repeatedText;

// The tiny tokenizer over a runtime table of the model's full 151,647 text rows, written sparse
// with only the rows the tests read.
class CosyVoice3TextFrontendTest : public ::testing::Test {
protected:
    CosyVoice3TextFrontendTest() {
        // Each test gets its own files; the front end reads them only when frontend() is called.
        testing::writeTokenizerFiles(home_.root(), testing::tinyVocabJson(), testing::tinyMergesText());
        // Only text rows 0, 2, 4 and 151646 and speech rows 6561, 6563 and 100 hold data; the rest
        // stay as holes, which keeps the full-size table cheap to write.
        testing::runtimeEmbeddingFile(151647, 6761, {0, 2, 4, 151646}, {6561, 6563, 100})
            .write(home_.root() / "embeddings-runtime-fp32.safetensors");
    }

    // Builds a new front end from the fixture's files on every call.
    CosyVoice3TextFrontend frontend() const {
        return CosyVoice3TextFrontend(Qwen2BpeTokenizer::load(home_.root(), testing::endOfPromptTokens()),
                                      CosyVoice3TextEmbeddings(home_.root() / "embeddings-runtime-fp32.safetensors"));
    }

    testing::TemporaryHome home_;
};

TEST_F(CosyVoice3TextFrontendTest, TheFullSizeTableTakesOnlyItsFilledRowsOnDisk) {
    struct stat status {};
    // st_blocks counts 512-byte units, so the logical size exceeds the 896-wide fp32 table while
    // under 1 MiB is actually allocated.
    ASSERT_EQ(::stat((home_.root() / "embeddings-runtime-fp32.safetensors").c_str(), &status), 0);
    EXPECT_GT(status.st_size, 151647LL * 896 * 4);
    EXPECT_LT(status.st_blocks * 512, 1LL << 20);
}

TEST_F(CosyVoice3TextFrontendTest, AssemblesPromptThenTextRows) {
    // Rows are speech row 6561, the four text ids (the prompt's, then the text's), speech row
    // 6563, then one row per prompt speech token, so tPre = 1 + 4 + 1 + 1 = 7.
    const auto assembled = frontend().assemble("ab<|endofprompt|>", "ab ab", {100});
    EXPECT_EQ(assembled.textTokenIds, (std::vector<int32_t>{2, 151646, 2, 4}));
    EXPECT_EQ(assembled.tPre, 7);
    EXPECT_EQ(assembled.lmInputEmbeds.shape(), (std::vector<int64_t>{1, 7, 896}));
    const float* rows = assembled.lmInputEmbeds.data<float>();
    EXPECT_EQ(rows[0], testing::speechRowValue(6561, 0));
    EXPECT_EQ(rows[2 * 896 + 5], testing::textRowValue(151646, 5));
    EXPECT_EQ(rows[4 * 896 + 7], testing::textRowValue(4, 7));
    EXPECT_EQ(rows[5 * 896], testing::speechRowValue(6563, 0));
    EXPECT_EQ(rows[6 * 896 + 895], testing::speechRowValue(100, 895));

    // The end-of-prompt token may stand in the text to speak instead.
    EXPECT_EQ(frontend().assemble("ab", "<|endofprompt|>a", {}).tPre, 5);
}

TEST_F(CosyVoice3TextFrontendTest, RefusesAMissingEndOfPromptAndTooManyRows) {
    const auto front = frontend();
    const auto missing = testing::errorThrownBy<CosyVoice3Error>([&] { front.assemble("ab", "ab", {}); });
    EXPECT_EQ(missing.description(),
              "CosyVoice3 shape mismatch: <|endofprompt|> (id 151646) not present in promptText or ttsText");

    // One end-of-prompt id, k letters and the two fixed rows: 256 rows fit, 257 do not.
    EXPECT_EQ(front.assemble("<|endofprompt|>", repeatedText("a", 253), {}).tPre, 256);
    const auto tooLong =
        testing::errorThrownBy<CosyVoice3Error>([&] { front.assemble("<|endofprompt|>", repeatedText("a", 254), {}); });
    EXPECT_EQ(tooLong.description(), "CosyVoice3 shape mismatch: assembled T_pre=257 exceeds LLM-Prefill length 256");
}

// The table shows these rewrites: ³ becomes 立方 and ² 平方, a decimal point becomes 。, spaces vanish
// next to Chinese or when doubled while a single space between Latin words stays, doubled Chinese
// commas or a trailing 、 end as 。, brackets and backticks drop, and a spaced hyphen becomes ，.
TEST(CosyVoice3ChineseNormalizer, Normalizes) {
    const struct {
        std::string text;
        std::string normalized;
    } cases[] = {
        {"2³米", "二立方米"},
        {"5m²", "五m平方"},
        {"3.5", "三。五"},
        {"你好 世界", "你好世界"},
        {"hello world", "hello world"},
        {"a  b", "ab"},
        {"你好，，", "你好。"},
        {"你好、", "你好。"},
        {"，", "。"},
        {"（注）", "注"},
        {"【注】`x`", "注x"},
        {"A——B", "A B"},
        {" a - b ", "a，b"},
        {"第\n一", "第一"},
        {"", ""},
        // A digit that begins a larger character (an accent, a keycap) is left as it is.
        {"第1\u0301个", "第1\u0301个"},
        {"1\uFE0F\u20E3号", "1\uFE0F\u20E3号"},
        {"12\u0301", "一2\u0301"},
    };
    for (const auto& c : cases) EXPECT_EQ(CosyVoice3ChineseNormalizer::normalize(c.text), c.normalized) << c.text;
}

TEST(CosyVoice3ChineseNormalizer, ClassifiesTexts) {
    // Kana alone is not Chinese, and U+3400, the first CJK Extension A ideograph, is not counted
    // either; one Han ideograph among Latin letters is enough.
    EXPECT_FALSE(CosyVoice3ChineseNormalizer::containsChinese("ひらがなカタカナ"));
    EXPECT_TRUE(CosyVoice3ChineseNormalizer::containsChinese("abc中"));
    EXPECT_FALSE(CosyVoice3ChineseNormalizer::containsChinese("\u3400"));
    // Empty text counts as only punctuation; spaces and tabs pass, but a newline does not.
    EXPECT_TRUE(CosyVoice3ChineseNormalizer::isOnlyPunctuation(""));
    EXPECT_TRUE(CosyVoice3ChineseNormalizer::isOnlyPunctuation("，。 !\t$"));
    EXPECT_FALSE(CosyVoice3ChineseNormalizer::isOnlyPunctuation("a."));
    EXPECT_FALSE(CosyVoice3ChineseNormalizer::isOnlyPunctuation("。\n"));
}

TEST(CosyVoice3TextChunker, EstimatesSpeechTokens) {
    const struct {
        std::string text;
        int64_t estimate;
    } cases[] = {
        {"", 0}, {"ab", 3}, {"a", 2}, {"\u00E9", 3}, {"你好", 15}, {"e\u0301", 4}, {"かア한", 23},
    };
    // Each ASCII character counts 1.5 and each ideograph 7.5, rounded: "a" gives 2, "ab" gives 3
    // and "你好" gives 15.
    for (const auto& c : cases) EXPECT_EQ(CosyVoice3TextChunker::estimateSpeechTokens(c.text), c.estimate) << c.text;
}

TEST(CosyVoice3TextChunker, Chunks) {
    using Pieces = std::vector<std::string>;
    const std::string word = "aaaa";
    std::string words;
    // 40 four-letter words joined by single spaces.
    for (int i = 0; i < 40; ++i) words += (i == 0 ? "" : " ") + word;
    const auto wordRun = [&](int count) {
        std::string run;
        for (int i = 0; i < count; ++i) run += (i == 0 ? "" : " ") + word;
        return run;
    };
    const struct {
        const char* what;
        std::string text;
        Pieces pieces;
    } cases[] = {
        {"blanks", " \n\t ", {}},
        {"short", "  short text \n", {"short text"}},
        // Hard enders end a piece however short it is.
        {"full stops", repeatedText("你好。", 20), Pieces(20, "你好。")},
        // 15 words and their space reach 110 (75 x 1.5 rounds to 113): the space ends the piece.
        {"english", words, {wordRun(15), wordRun(15), wordRun(10)}},
        // At 140 the piece is cut at its last space; the letters after it carry over.
        {"early space", "ab " + std::string(200, 'c'),
         {"ab", std::string(93, 'c'), std::string(93, 'c'), std::string(14, 'c')}},
        // 19 x 7.5 = 142.5 rounds to 143, which reaches 140.
        {"ideographs", repeatedText("字", 100), {repeatedText("字", 19), repeatedText("字", 19), repeatedText("字", 19),
                                               repeatedText("字", 19), repeatedText("字", 19), repeatedText("字", 5)}},
        // U+037E is canonically the semicolon, a soft ender.
        {"canonical ender", std::string(80, 'a') + "\u037E" + std::string(30, 'b'),
         {std::string(80, 'a') + "\u037E", std::string(30, 'b')}},
    };
    // Every case uses the target 110; in the early-space case 93 letters estimate 139.5, which
    // rounds to 140, and in the canonical-ender case the 80 letters already estimate 120 before
    // the soft ender that closes their piece.
    for (const auto& c : cases) EXPECT_EQ(CosyVoice3TextChunker::chunk(c.text, 110), c.pieces) << c.what;
}

}  // namespace
}  // namespace tessaro
