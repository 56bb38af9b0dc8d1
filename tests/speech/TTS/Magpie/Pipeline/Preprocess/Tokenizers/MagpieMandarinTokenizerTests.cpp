#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Token ids: n 1, i 2, h 3, ao 4, zh 5, ong 6, g 7, uo 8, r 9, en 10, m 11, d 12, tones 21 to 24,
// letters 30 and 31, "。" 40, "，" 41, the bare syllable "er" 50.
void writeMandarinFiles(const fs::path& folder) {
    testing::writeFileContents(
        folder / "mandarin_pypinyin_phrase_dict.json",
        R"({"你好": ["ni3", "hao3"], "中国人": ["zhong1", "guo2", "ren2"], "一二三四": ["yi1"]})");
    testing::writeFileContents(folder / "mandarin_pypinyin_char_dict.json",
                               R"({"你": ["ni2"], "好": ["hao4"], "中": ["zhong4"], "国": ["guo3"], "人": ["ren4"],)"
                               R"( "们": ["men"], "多": ["duo1", "duo5"], "儿": ["er2"]})");
    testing::writeFileContents(folder / "mandarin_phoneme_pinyin_dict.json",
                               R"({"ni": ["n", "i"], "hao": ["h", "ao"], "zhong": ["zh", "ong"], "guo": ["g", "uo"],)"
                               R"( "ren": ["r", "en"], "men": ["m", "en"], "duo": ["d", "uo"]})");
    testing::writeFileContents(folder / "mandarin_phoneme_tone_dict.json",
                               R"({"1": "T1", "2": "T2", "3": "T3", "4": "T4"})");
    testing::writeFileContents(folder / "mandarin_phoneme_ascii_letter_dict.json",
                               R"({"A": "EY", "b": "BEE", "Z": "ZED"})");
    testing::writeFileContents(folder / "mandarin_phoneme_token2id.json",
                               R"({"n": 1, "i": 2, "h": 3, "ao": 4, "zh": 5, "ong": 6, "g": 7, "uo": 8, "r": 9,)"
                               R"( "en": 10, "m": 11, "d": 12, "T1": 21, "T2": 22, "T3": 23, "T4": 24, "EY": 30,)"
                               R"( "BEE": 31, "。": 40, "，": 41, "er": 50})");
}

class MagpieMandarinTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override { writeMandarinFiles(folder()); }
    fs::path folder() const { return home_.root() / "tokenizer"; }

    testing::TemporaryHome home_;
};

TEST_F(MagpieMandarinTokenizerTest, PhrasesFirstThenCharactersLettersAndTokens) {
    const MagpieMandarinTokenizer tokenizer(folder());
    EXPECT_EQ(tokenizer.language(), MagpieLanguage::mandarin);
    EXPECT_EQ(tokenizer.maxPhraseLength(), 4u);
    const std::pair<const char*, std::vector<int32_t>> cases[] = {
        {"", {}},
        // The phrase reading (third tones), not the characters' own (second and fourth).
        {"你好", {1, 2, 23, 3, 4, 23}},
        // No four-character phrase, a three-character one, then matching restarts at "们".
        {"中国人们好", {5, 6, 21, 7, 8, 22, 9, 10, 22, 11, 10, 3, 4, 24}},
        // Every syllable of an entry; the tone 5 has no tone token.
        {"多", {12, 8, 21, 12, 8}},
        // A base missing from the pinyin table that is itself a token.
        {"儿", {50, 22}},
        // Letters through the letter table ("Z" maps to a missing token, "c" has no entry),
        // punctuation directly, the emoji dropped.
        {"Abc Z", {30, 31}},
        {"你，好。😀", {1, 2, 22, 41, 3, 4, 24, 40}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(tokenizer.encode(text), expected) << text;
}

TEST_F(MagpieMandarinTokenizerTest, EmptyPhraseDictionaryLooksUpCharactersAlone) {
    testing::writeFileContents(folder() / "mandarin_pypinyin_phrase_dict.json", "{}");
    const MagpieMandarinTokenizer tokenizer(folder());
    EXPECT_EQ(tokenizer.maxPhraseLength(), 1u);
    EXPECT_EQ(tokenizer.encode("你好"), (std::vector<int32_t>{1, 2, 22, 3, 4, 24}));
}

TEST_F(MagpieMandarinTokenizerTest, OnlyThePinyinDictionariesAreOptional) {
    fs::remove(folder() / "mandarin_pypinyin_phrase_dict.json");
    testing::writeFileContents(folder() / "mandarin_pypinyin_char_dict.json", "not json");
    EXPECT_EQ(MagpieMandarinTokenizer(folder()).encode("你A"), (std::vector<int32_t>{30}));

    for (const char* file : {"mandarin_phoneme_pinyin_dict.json", "mandarin_phoneme_tone_dict.json",
                             "mandarin_phoneme_ascii_letter_dict.json"}) {
        writeMandarinFiles(folder());
        fs::remove(folder() / file);
        const auto error = testing::errorThrownBy<MagpieError>([&] { MagpieMandarinTokenizer{folder()}; });
        EXPECT_EQ(error.kind(), MagpieError::Case::tokenizerDataMissing);
        EXPECT_EQ(error.text(), "mandarin");
        EXPECT_EQ(error.secondText(), file);
    }
    writeMandarinFiles(folder());
    fs::remove(folder() / "mandarin_phoneme_token2id.json");
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { MagpieMandarinTokenizer{folder()}; }).text(),
              "mandarin_phoneme_token2id");
}

TEST_F(MagpieMandarinTokenizerTest, InlineIpaTokensAreLookedUpStrictly) {
    const MagpieMandarinTokenizer tokenizer(folder());
    EXPECT_TRUE(tokenizer.encodeIpaTokens({}).empty());
    EXPECT_EQ(tokenizer.encodeIpaTokens({"n", "T1"}), (std::vector<int32_t>{1, 21}));
    const auto error = testing::errorThrownBy<MagpieError>([&] { tokenizer.encodeIpaTokens({"n", "q"}); });
    EXPECT_EQ(error.what(),
              std::string("Magpie constants invalid: IPA override token 'q' is not in mandarin token2id map"));

    // Through the entry point: no space id in front of the span, the end id after everything.
    MagpieTokenizer entry(folder(), 99);
    const auto text = entry.tokenize("你|n T1|", MagpieLanguage::mandarin, MagpieSynthesisOptions::defaultOptions());
    EXPECT_EQ(std::vector<int32_t>(text.paddedIds.begin(), text.paddedIds.begin() + text.realLength),
              (std::vector<int32_t>{1, 2, 22, 1, 21, 99}));
}

}  // namespace
}  // namespace tessaro
