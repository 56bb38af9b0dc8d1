/*
 * Tests chunk(), which takes text through planning to chunks. The text is split into sentences,
 * and short ones are merged up to a threshold. Segments above the capacity are cut at clause
 * marks, and the chunk builder packs what remains. Word indices and phonetic overrides carry
 * across all segments of one call. Unused overrides are named in an error message, while merges
 * and failed splits are logged.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/G2P/G2PModel.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/tts/ChunkerLexicon.h"

namespace tessaro {
namespace {

using platform::system::LogType;
using testing::tts::ChunkerG2PHome;
using testing::tts::G2PWordScript;
using Strings = std::vector<std::string>;

// With 40 input tokens and no language token the capacity is 40 - 2 - 12 = 26.
constexpr int smallTargetTokens = 40;

class KokoroChunkerPlanning : public ::testing::Test {
protected:
    // Adds a 15-token word, so a single sentence can easily pass the small capacity of 26.
    KokoroChunkerPlanning() { lexicon_.emplace("long", Strings(15, "k")); }

    std::vector<TextChunk> chunk(std::string_view text, int targetTokens = smallTargetTokens,
                                 const std::vector<TtsPhoneticOverride>& overrides = {}) {
        return KokoroChunker::chunk(text, lexicon_, fixture().caseSensitive, nullptr, targetTokens, false,
                                    fixture().vocabulary, overrides, std::nullopt);
    }
    static Strings texts(const std::vector<TextChunk>& chunks) {
        Strings out;
        for (const auto& c : chunks) out.push_back(c.text);
        return out;
    }
    Strings messages(LogType type) const { return testing::tts::chunkerMessages(capture_, type); }
    static const testing::tts::ChunkerLexicons& fixture() { return testing::tts::chunkerLexicons(); }

    ChunkerG2PHome home_;
    testing::LogCapture capture_;
    KokoroChunker::Lexicon lexicon_ = fixture().lower;
};

TEST_F(KokoroChunkerPlanning, CapacityAndMergeThreshold) {
    // 124 - 2 - 12 = 110, one less with the flag set; for 10 the result would be negative and
    // comes out as 1.
    EXPECT_EQ(KokoroChunker::chunkCapacity(124, false), 110);
    EXPECT_EQ(KokoroChunker::chunkCapacity(124, true), 109);
    EXPECT_EQ(KokoroChunker::chunkCapacity(10, false), 1);
    EXPECT_EQ(KokoroChunker::mergeThreshold(300), 242);
    // For these capacities the threshold equals the capacity itself.
    EXPECT_EQ(KokoroChunker::mergeThreshold(110), 110);
    EXPECT_EQ(KokoroChunker::mergeThreshold(1), 1);
}

TEST_F(KokoroChunkerPlanning, BlankTextGivesNothingSilently) {
    EXPECT_TRUE(chunk(" \n\t \r\n ").empty());
    // Not even a debug entry is written for blank input.
    EXPECT_TRUE(capture_.entries().empty());
}

TEST_F(KokoroChunkerPlanning, ShortSentencesMergeUpToTheThreshold) {
    // Each sentence is 15 + 1 + 3 + 1 = 20 tokens; no blank follows a period, so three make 60.
    const auto chunks = chunk("Long cat. Long cat.\nLong cat.", 124);
    ASSERT_EQ(chunks.size(), 1u);
    // The line break between the last two sentences became a blank in the joined text.
    EXPECT_EQ(chunks[0].phonemes.size(), 60u);
    EXPECT_EQ(chunks[0].text, "Long cat. Long cat. Long cat.");
    // The reported threshold of 110 is the merge threshold for a target of 124.
    EXPECT_EQ(messages(LogType::debug), Strings{"Merged short sentences into 1 segments (threshold=110 tokens)"});
}

TEST_F(KokoroChunkerPlanning, ASentenceAboveTheThresholdStandsAlone) {
    // With threshold 26, "cat." takes 4 tokens, so the first two merge into 8. The empty sentence
    // adds nothing. "long long." takes 15 + 1 + 15 + 1 = 32 and stands alone, and the last two
    // merge again.
    const Strings sentences{"cat.", " cat. ", "", "long long.", "cat.", "cat."};
    EXPECT_EQ(KokoroChunker::mergeShortSentences(sentences, lexicon_, fixture().caseSensitive, nullptr,
                                                 fixture().vocabulary, 26, std::nullopt),
              (Strings{"cat. cat.", "long long.", "cat. cat."}));
    EXPECT_EQ(messages(LogType::debug), Strings{"Merged short sentences into 3 segments (threshold=26 tokens)"});
    // Nothing merged, nothing logged.
    EXPECT_EQ(KokoroChunker::mergeShortSentences({"long long.", "long long."}, lexicon_, fixture().caseSensitive,
                                                 nullptr, fixture().vocabulary, 26, std::nullopt),
              (Strings{"long long.", "long long."}));
    // The second call merged nothing, so it logged no second debug entry.
    EXPECT_EQ(messages(LogType::debug).size(), 1u);
}

TEST_F(KokoroChunkerPlanning, LongSentencesArePackedByClauses) {
    // 11 + 13 + 12 tokens with capacity 26: the first two clauses fit together, the third alone.
    const auto chunks = chunk("one two three, four five six, seven eight nine");
    EXPECT_EQ(texts(chunks), (Strings{"one two three, four five six,", "seven eight nine"}));
    EXPECT_TRUE(messages(LogType::error).empty());
}

TEST_F(KokoroChunkerPlanning, ALongSentenceWithoutClauseMarksIsLeftToTheBuilder) {
    // Ten words of 3 tokens: 39 tokens; the builder puts six words (23 tokens) in the first chunk.
    const auto chunks = chunk("cat cat cat cat cat cat cat cat cat cat");
    EXPECT_EQ(texts(chunks), (Strings{"cat cat cat cat cat cat", "cat cat cat cat"}));
    EXPECT_TRUE(messages(LogType::error).empty());
}

TEST_F(KokoroChunkerPlanning, AClauseAboveTheCapacityKeepsItsSegmentWholeWithAWarning) {
    // "Cat, long long." takes 36 tokens, so it is neither merged nor splittable, since its clause
    // "long long." alone needs 32. The warning names that segment by its index 1. The builder then
    // fits "Cat, long" in 4 + 15 = 19 tokens and puts "long." in the next chunk.
    const auto chunks = chunk("Cat. Cat, long long.");
    EXPECT_EQ(texts(chunks), (Strings{"Cat.", "Cat, long", "long."}));
    EXPECT_EQ(messages(LogType::error),
              Strings{"segmentsByPeriodsSplit[1]: no punctuation-based split within capacity; deferring to chunk builder"});
}

TEST_F(KokoroChunkerPlanning, OverridesApplyInWordOrderAndUnusedOnesAreNamed) {
    const std::vector<TtsPhoneticOverride> outOfOrder{{2, {"d"}, {}, "", "c"}, {0, {"k"}, {}, "", "a"}};
    // Overrides given out of order still land on words 0 and 2, with no error.
    EXPECT_EQ(chunk("a b c", 124, outOfOrder).at(0).phonemes, (Strings{"k", " ", "b", "i", " ", "d"}));
    EXPECT_TRUE(messages(LogType::error).empty());

    std::vector<TtsPhoneticOverride> beyond;
    for (int i = 11; i >= 4; --i) beyond.push_back({i, {"k"}, {}, "", "w" + std::to_string(i)});
    // The eight overrides are for words 11 down to 4, but "a b c. a" has only words 0 to 3. All of
    // them go unused, and the message names five of them in word order: w4 to w8.
    chunk("a b c. a", 124, beyond);
    // Here "a b c" has words 0 to 2, so the overrides for words 5 and 4 are unused and named in
    // ascending order.
    chunk("a b c", 124, {beyond[6], beyond[7]});
    EXPECT_EQ(messages(LogType::error), (Strings{"Unused phonetic overrides for words: w4, w5, w6, w7, w8",
                                                 "Unused phonetic overrides for words: w4, w5"}));
}

TEST_F(KokoroChunkerPlanning, OverridesCountWordsAcrossSegments) {
    // Three segments (the middle one is above the merge threshold); "c" of the last is word 5.
    const std::vector<TtsPhoneticOverride> overrides{{5, {"d"}, {}, "", "c"}};
    // Counting across segments: "A" is word 0, "b" word 1, "Long" word 2, "long" word 3, "A" word
    // 4 and "c" word 5.
    const auto chunks = chunk("A b. Long long. A c", smallTargetTokens, overrides);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().phonemes, (Strings{"ə", " ", "d"}));
}

TEST_F(KokoroChunkerPlanning, AFailingModelEndsTheChunkingWithItsError) {
    const ChunkerG2PHome failing(ChunkerG2PHome::Script{{"zork", G2PWordScript::failure()}});
    // A model failure on a word of the second sentence ends the whole call with that error.
    testing::expectErrorCase<G2PModel::G2PModelError>(G2PModel::G2PModelError::Case::decoderPredictionFailed,
                                                      [&] { chunk("cat. Then zork."); });
}

}  // namespace
}  // namespace tessaro
