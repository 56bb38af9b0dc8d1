/*
 * Checks that sentenceRanges splits text into byte ranges that follow one another and cover the
 * whole text, in English, Chinese and Hindi. The space after a sentence belongs to that sentence,
 * and the locale decides whether an abbreviation ends one.
 */
#include "platform/text/SentenceBreaks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Turns each range into its text using begin and size, so the expected strings show exactly which
// bytes each range holds.
std::vector<std::string> sentencesOf(std::string_view text, std::string_view locale) {
    std::vector<std::string> sentences;
    for (const auto& range : sentenceRanges(text, locale))
        sentences.emplace_back(text.substr(range.begin, range.size()));
    return sentences;
}

TEST(SentenceBreaksTest, RangesCoverTheTextInOrder) {
    EXPECT_EQ(sentencesOf("Hello there. How are you? Fine!", "en"),
              (std::vector<std::string>{"Hello there. ", "How are you? ", "Fine!"}));
    EXPECT_EQ(sentencesOf("你好。今天天气很好！", "zh-Hans"), (std::vector<std::string>{"你好。", "今天天气很好！"}));
    EXPECT_EQ(sentencesOf("नमस्ते। आप कैसे हैं?", "hi"), (std::vector<std::string>{"नमस्ते। ", "आप कैसे हैं?"}));
    EXPECT_TRUE(sentenceRanges("", "en").empty());
}

TEST(SentenceBreaksTest, TheLocaleTailorsAbbreviations) {
    // English rules know "Mr." does not end a sentence.
    EXPECT_EQ(sentencesOf("Mr. Smith left. He ran.", "en"),
              (std::vector<std::string>{"Mr. Smith left. ", "He ran."}));
    // A locale with no rules of its own still splits, here into two sentences.
    EXPECT_EQ(sentencesOf("One. Two.", "xx-unknown").size(), 2u);
}

}  // namespace
}  // namespace platform::text
