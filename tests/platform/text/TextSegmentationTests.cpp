/*
 * Checks the segmentation helpers: dominantLanguage names a language from the script with the most
 * letters, while sentenceRanges and wordTokens return byte ranges into the text. Word tokens also
 * carry a punctuation flag, and empty text yields no ranges or tokens.
 */
#include "platform/text/TextSegmentation.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Slices each range by begin and end minus begin, so the expected strings show exactly which bytes
// each range covers.
std::vector<std::string> pieces(std::string_view text, const std::vector<TextRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& range : ranges) out.emplace_back(text.substr(range.begin, range.end - range.begin));
    return out;
}

TEST(TextSegmentation, DominantLanguageFollowsTheScriptWithMostLetters) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> language;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"latin decides nothing", "Hello there, world", std::nullopt},
        {"digits and marks", "42 ... !?", std::nullopt},
        {"cyrillic", "Привет, мир", "ru"},
        {"greek over latin", "Καλημέρα ok", "el"},
        {"han alone", "你好世界", "zh"},
        {"han with kana", "日本語のテキスト", "ja"},
        {"hangul", "안녕하세요", "ko"},
        {"cyrillic outnumbers greek", "αβ где это", "ru"},
    };
    // Latin letters, digits and punctuation give no language; Han alone gives zh but Han with kana
    // ja, and in the last row six Cyrillic letters beat two Greek ones.
    for (const auto& c : cases) EXPECT_EQ(dominantLanguage(c.text), c.language) << c.name;
}

TEST(TextSegmentation, SentencesCoverTheTextInOrder) {
    const std::string text = "Hello there. How are you? Fine!";
    const auto ranges = sentenceRanges(text, "en");
    EXPECT_EQ(pieces(text, ranges), (std::vector<std::string>{"Hello there. ", "How are you? ", "Fine!"}));
    EXPECT_TRUE(sentenceRanges("", "en").empty());
    // A language ICU has no rules of its own for falls back to the root rules.
    EXPECT_EQ(pieces("One. Two.", sentenceRanges("One. Two.", "xx")), (std::vector<std::string>{"One. ", "Two."}));
    // Byte offsets survive multi-byte scalars.
    const std::string cyrillic = "Да. Нет.";
    // Each Cyrillic letter takes two bytes, so ranges that land on whole letters show that offsets
    // count bytes, not scalars.
    EXPECT_EQ(pieces(cyrillic, sentenceRanges(cyrillic, "ru")), (std::vector<std::string>{"Да. ", "Нет."}));
    const std::string chinese = "你好。今天天气很好！";
    EXPECT_EQ(pieces(chinese, sentenceRanges(chinese, "zh-Hans")), (std::vector<std::string>{"你好。", "今天天气很好！"}));
    const std::string hindi = "नमस्ते। आप कैसे हैं?";
    EXPECT_EQ(pieces(hindi, sentenceRanges(hindi, "hi")), (std::vector<std::string>{"नमस्ते। ", "आप कैसे हैं?"}));
}

TEST(TextSegmentation, TheLanguageTailorsAbbreviations) {
    const std::string text = "Mr. Smith left. He ran.";
    // Under the English rules "Mr." is not a break, so the first sentence runs on to "left. ".
    EXPECT_EQ(pieces(text, sentenceRanges(text, "en")), (std::vector<std::string>{"Mr. Smith left. ", "He ran."}));
}

TEST(TextSegmentation, WordTokensMarkPunctuation) {
    const std::string text = "Hi, C# 3,000 \xE2\x80\x94 go!";
    std::vector<std::pair<std::string, bool>> tokens;
    // Each token slices the text by its range and is paired with its punctuation flag.
    for (const auto& token : wordTokens(text)) {
        tokens.emplace_back(text.substr(token.range.begin, token.range.end - token.range.begin), token.isPunctuation);
    }
    const std::vector<std::pair<std::string, bool>> expected{
        {"Hi", false}, {",", true},  {" ", false}, {"C", false},           {"#", true},
        {" ", false},  {"3,000", false}, {" ", false}, {"\xE2\x80\x94", true}, {" ", false},
        {"go", false}, {"!", true},
    };
    // "3,000" stays one token while the comma after "Hi" is punctuation; each space is a token
    // without the flag, and "#" splits off from "C".
    EXPECT_EQ(tokens, expected);
    EXPECT_TRUE(wordTokens("").empty());
}

}  // namespace
}  // namespace platform::text
