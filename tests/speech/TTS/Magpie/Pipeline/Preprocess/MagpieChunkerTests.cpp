/*
 * Checks how MagpieChunker splits text into synthesis chunks, each carrying an estimated code
 * count and a pause to follow it. Estimates apply a per-language ratio and round up: 20 English
 * characters give 46, and 41 give 95 (94.3 rounded up). Depending on those estimates, sentences
 * are merged, kept apart or cut at clauses, connectors or word lines. The streaming variant can
 * also cut a short head from a long first sentence.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/Graphemes.h"

namespace tessaro {

// Printed by failing expectations.
void PrintTo(const MagpieTextChunk& chunk, std::ostream* out) {
    *out << "{\"" << chunk.text << "\", " << chunk.estimatedCodes << ", " << chunk.pauseAfterMs << "}";
}

namespace {

constexpr auto english = MagpieLanguage::english;

// "Taaa…a." of exactly n characters.
std::string sentenceOf(size_t n) { return "T" + std::string(n - 2, 'a') + "."; }

// n words of the text, separated by single spaces.
std::string wordsOf(size_t n, const std::string& word) {
    std::string text;
    // A space goes before every word except the first.
    for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + word;
    return text;
}

std::vector<int> estimatesOf(const std::vector<MagpieTextChunk>& chunks) {
    std::vector<int> estimates;
    for (const auto& chunk : chunks) estimates.push_back(chunk.estimatedCodes);
    return estimates;
}

TEST(MagpieChunkerTest, EstimatesUseTheLanguageRatio) {
    // 100 characters at 2.3 codes each give 230. For Mandarin, 40 characters give 280; Vietnamese
    // counts the 8 characters of 'xin chào', space included, as 24.
    EXPECT_EQ(MagpieChunker::estimatedCodes(std::string(100, 'a'), english), 230);
    std::string chinese;
    for (int i = 0; i < 40; ++i) chinese += "中";
    EXPECT_EQ(MagpieChunker::estimatedCodes(chinese, MagpieLanguage::mandarin), 280);
    EXPECT_EQ(MagpieChunker::estimatedCodes("xin chào", MagpieLanguage::vietnamese), 24);
    EXPECT_EQ(MagpieChunker::estimatedCodes("नमस्ते", MagpieLanguage::hindi), 21);  // three clusters
    EXPECT_EQ(MagpieChunker::estimatedCodes("", english), 0);
}

TEST(MagpieChunkerTest, ShortSentencesMergeAndNormalOnesStayApart) {
    const struct {
        size_t first;
        size_t second;
        std::vector<int> estimates;
    } cases[] = {
        {20, 20, {95}},        // 46 + 46 merge; the 41 characters are estimated anew
        {40, 40, {92, 92}},    // both at least 30 and together above 165
        {60, 10, {164}},       // 138 + 23 merge, since 23 is short
        {90, 10, {207, 23}},   // together above 220
    };
    for (const auto& c : cases) {
        const auto chunks = MagpieChunker::chunk(sentenceOf(c.first) + " " + sentenceOf(c.second), english);
        EXPECT_EQ(estimatesOf(chunks), c.estimates) << c.first << " + " << c.second;
        // Every chunk that ends a sentence, merged or not, carries the sentence pause.
        for (const auto& chunk : chunks) EXPECT_EQ(chunk.pauseAfterMs, MagpieChunker::pauseSentenceMs);
    }
    // A merge keeps the single space between the two sentences in the chunk text.
    EXPECT_EQ(MagpieChunker::chunk(sentenceOf(20) + " " + sentenceOf(20), english).front().text,
              sentenceOf(20) + " " + sentenceOf(20));
}

TEST(MagpieChunkerTest, PauseFollowsTheLastCharacter) {
    const struct {
        const char* text;
        MagpieLanguage language;
        int pause;
    } cases[] = {
        {"Is it?", english, 250},
        {"你好，", MagpieLanguage::mandarin, 80},
        {"你好。", MagpieLanguage::mandarin, 250},
        {"He said \"stop.\"", english, 100},
        {"Wait \u2014", english, 100},
        {"No end", english, 100},
    };
    for (const auto& c : cases) {
        const auto chunks = MagpieChunker::chunk(c.text, c.language);
        ASSERT_EQ(chunks.size(), 1u) << c.text;
        EXPECT_EQ(chunks[0].pauseAfterMs, c.pause) << c.text;
    }
}

TEST(MagpieChunkerTest, LongSentenceIsCutAfterItsComma) {
    const std::string left = "T" + std::string(73, 'a') + ",";
    const std::string right = std::string(73, 'b') + ".";
    const auto chunks = MagpieChunker::chunk(left + " " + right, english);
    // Left is 75 characters (172.5, rounded up to 173) and pauses 80 after its comma. Right is 74
    // characters (170.2, rounded up to 171) and pauses 250 after its period.
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{left, 173, 80}, {right, 171, 250}}));
}

TEST(MagpieChunkerTest, LongSentenceWithoutClausesIsCutAtTheMiddleConnector) {
    const std::string left = "T" + std::string(65, 'a');
    const std::string right = std::string(74, 'b') + ".";
    // The connector matches in any letter case, and neither expected chunk text contains it. Left
    // is 66 characters, estimated at 152.
    for (const char* connector : {" because ", " Because ", " BECAUSE "}) {
        const auto chunks = MagpieChunker::chunk(left + connector + right, english);
        EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{left, 152, 100}, {right, 173, 250}})) << connector;
    }
    // Of two occurrences the one nearer the middle wins, whatever the table order.
    const std::string text = "T" + std::string(20, 'a') + " and " + std::string(50, 'b') + " or " +
                             std::string(69, 'c') + ".";
    const auto chunks = MagpieChunker::chunk(text, english);
    ASSERT_EQ(chunks.size(), 2u);
    // The cut lands at ' or ', so the second chunk is the 69 c's and the period.
    EXPECT_EQ(chunks[1].text, std::string(69, 'c') + ".");
}

TEST(MagpieChunkerTest, RunsWithoutCutsArePackedIntoWordLines) {
    // 100 words of 2 characters (299 characters): 31 words fit 220, the last 7 are not folded.
    auto chunks = MagpieChunker::chunk(wordsOf(100, "ab"), english);
    // Each 31-word line is 92 characters (211.6, rounded up to 212); the 7 leftover words are 20
    // characters, estimated at 46.
    EXPECT_EQ(estimatesOf(chunks), (std::vector<int>{212, 212, 212, 46}));
    EXPECT_EQ(chunks[0].text, wordsOf(31, "ab"));
    // 94 words: the lone last word (5) is folded into the line before.
    chunks = MagpieChunker::chunk(wordsOf(94, "ab"), english);
    // The 94th word alone would be 5 codes, so it joins the third line: 32 words, 95 characters,
    // estimated at 219.
    EXPECT_EQ(estimatesOf(chunks), (std::vector<int>{212, 212, 219}));
    EXPECT_EQ(chunks.back().text, wordsOf(32, "ab"));
    for (const auto& chunk : chunks) EXPECT_EQ(chunk.pauseAfterMs, MagpieChunker::pauseDefaultMs);
}

TEST(MagpieChunkerTest, ChineseWithoutPunctuationStaysOneChunk) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "中";
    // With no punctuation or spaces there is nowhere to cut, so the 40 characters stay one chunk
    // of 280.
    EXPECT_EQ(MagpieChunker::chunk(text, MagpieLanguage::mandarin),
              (std::vector<MagpieTextChunk>{{text, 280, MagpieChunker::pauseDefaultMs}}));
}

TEST(MagpieChunkerTest, StreamingCutsAShortHeadFromALongFirstSentence) {
    const int cap = MagpieChunker::streamingFirstChunkCap;
    // 21 characters (49) is within the cap.
    const std::string within = "Hi there, we are fin. Next one is here.";
    // When the first sentence fits the cap, streaming chunking gives the same result as plain
    // chunking.
    EXPECT_EQ(MagpieChunker::chunkForStreaming(within, english, cap), MagpieChunker::chunk(within, english));

    // 22 characters (51): the clauses (21 + 28) fit the cap, so the cut falls before the word "fine.".
    auto chunks = MagpieChunker::chunkForStreaming("Hi there, we are fine. Next one is here.", english, cap);
    // 'Hi there, we are' is 16 characters (36.8, rounded up to 37) and ends on no punctuation, yet
    // as the head it carries the pause of 80.
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{"Hi there, we are", 37, 80},
                                                    {"fine. Next one is here.", 53, 250}}));

    // A first clause within the cap is the head.
    chunks = MagpieChunker::chunkForStreaming("Well, this is a longer sentence here.", english, cap);
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{"Well,", 12, 80}, {"this is a longer sentence here.", 72, 250}}));

    // One word longer than the cap cannot be cut.
    const std::string oneWord = "Supercalifragilisticexpialidocious. Yes.";
    // The long word has no inner break, so streaming falls back to plain chunking.
    EXPECT_EQ(MagpieChunker::chunkForStreaming(oneWord, english, cap), MagpieChunker::chunk(oneWord, english));
}

TEST(MagpieChunkerTest, EmptyOrBlankTextGivesNoChunks) {
    for (const char* text : {"", "   ", " \n\t\u2028\u2029 "}) {
        // Whitespace alone, including Unicode line and paragraph separators, yields no chunks from
        // either entry point.
        EXPECT_TRUE(MagpieChunker::chunk(text, english).empty());
        EXPECT_TRUE(MagpieChunker::chunkForStreaming(text, english, 50).empty());
    }
}

}  // namespace
}  // namespace tessaro
