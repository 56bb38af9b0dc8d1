/*
 * Checks the Cohere decoding helpers of CoherePipeline with table-driven cases on plain vectors.
 * It covers the repetition penalty and the no-repeat n-gram ban applied to a score vector, the
 * conversion of token ids to text, the parsing of byte pieces, and the reading of vocab.json. Each
 * score case starts from a fresh copy because both penalty calls change the scores in place. The
 * vocabulary test reads a file written into a temporary home.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Cohere/CoherePipeline.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/cohere/CohereModels.h"

namespace tessaro {
namespace {

using CohereScores = std::vector<float>;
using CohereHistory = std::vector<int32_t>;

// Positive scores are divided by the penalty and negative ones multiplied, so with 1.5 the value
// 2.0 becomes 1.333 and -2.0 becomes -3.0, while zero stays zero. Three zeros in the history still
// give 3.0 / 1.5 = 2.0, one penalty per distinct id.
TEST(CohereScorePenalties, RepetitionPenaltyScalesEachHistoryIdOnce) {
    struct Case {
        const char* name;
        CohereScores scores;
        CohereHistory history;
        float penalty;
        CohereScores expected;
    };
    const Case cases[] = {
        {"positive, negative and zero", {2.0f, -2.0f, 0.0f, 5.0f}, {0, 1, 2}, 1.5f, {2.0f / 1.5f, -3.0f, 0.0f, 5.0f}},
        {"three occurrences, one penalty", {3.0f, 1.0f}, {0, 0, 0}, 1.5f, {2.0f, 1.0f}},
        {"penalty of one", {2.0f, -2.0f}, {0, 1}, 1.0f, {2.0f, -2.0f}},
        {"empty history", {2.0f, -2.0f}, {}, 3.0f, {2.0f, -2.0f}},
        {"ids outside the scores", {2.0f, -2.0f}, {-1, 2, 13764}, 2.0f, {2.0f, -2.0f}},
    };
    for (const auto& testCase : cases) {
        CohereScores scores = testCase.scores;
        CoherePipeline::applyRepetitionPenalty(scores, testCase.history, testCase.penalty);
        ASSERT_EQ(scores.size(), testCase.expected.size());
        for (size_t i = 0; i < scores.size(); ++i) EXPECT_FLOAT_EQ(scores[i], testCase.expected[i]) << testCase.name << " " << i;
    }
}

// Sets to -1e9 each id that followed an earlier occurrence of the last n - 1 history ids. For {5,
// 6, 7, 5, 6} with n = 3, the tail 5, 6 was once followed by 7, so only 7 is banned. With n = 1
// every id in the history is banned.
TEST(CohereScorePenalties, NoRepeatBansWhatFollowedTheLastIds) {
    constexpr float banned = -1e9f;
    struct Case {
        const char* name;
        CohereHistory history;
        int64_t n;
        CohereScores expected;
    };
    const CohereScores start(9, 0.5f);
    // Builds an expected vector: the start scores with the listed ids set to the banned value.
    const auto with = [&](std::initializer_list<size_t> bans) {
        CohereScores scores = start;
        for (const size_t id : bans) scores[id] = banned;
        return scores;
    };
    // In the last case the followers of 2 are 40 and -3, both outside the nine scores, so nothing
    // is banned.
    const Case cases[] = {
        {"trigram seen before", {5, 6, 7, 5, 6}, 3, with({7})},
        {"bigram, one id of history", {4}, 2, start},
        {"unigram bans the whole history", {1, 3, 3, 8}, 1, with({1, 3, 8})},
        {"n of zero", {1, 2, 1, 2}, 0, start},
        {"history shorter than n - 1", {1}, 3, start},
        {"bigram with two followers", {2, 4, 2, 6, 2}, 2, with({4, 6})},
        {"ids outside the scores", {2, 40, 2, -3, 2}, 2, start},
    };
    for (const auto& testCase : cases) {
        CohereScores scores = start;
        CoherePipeline::applyNoRepeatNgram(scores, testCase.history, testCase.n);
        EXPECT_EQ(scores, testCase.expected) << testCase.name;
    }
}

TEST(CohereText, PiecesBytesAndMarksBecomeText) {
    using namespace testing::cohere;
    // Copies the shared vocabulary and adds three pieces: 300 is a lone word mark, 301 holds a tab
    // and a newline, and 302 is empty.
    CoherePipeline::Vocabulary vocabulary(cohereTestVocabulary().begin(), cohereTestVocabulary().end());
    vocabulary[300] = "\xE2\x96\x81";
    vocabulary[301] = "\tend\n";
    vocabulary[302] = "";
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::vector<int32_t> ids;
        std::string text;
    };
    // An ordinary piece splits a byte run, so the lone first byte and each stray continuation byte
    // become one replacement character apiece, while two bytes cut off at the end give only one.
    // Word marks become blanks, and blanks and tabs are trimmed from both ends while the newline
    // stays.
    const Case cases[] = {
        {"three byte pieces form one character", {euroFirstId, euroSecondId, euroThirdId}, "\xE2\x82\xAC"},
        {"an ordinary piece among them", {euroFirstId, plainId, euroSecondId, euroThirdId},
         replacement + "x" + replacement + replacement},
        {"a byte form without hex digits is text", {helloId, nonHexId}, "hello<0xZG>"},
        {"ids 0 to 4 and control pieces", {0, 1, 2, 3, 4, 5, controlId, helloId}, "hello"},
        {"word marks become blanks, the leading one trimmed", {helloId, worldId, plainId}, "hello worldx"},
        {"unknown and empty pieces are skipped", {9999, 302, -5, worldId}, "world"},
        {"line breaks stay, blanks and tabs go", {300, 301, 300}, "end\n"},
        {"a cut character at the end", {helloId, euroFirstId, euroSecondId}, "hello" + replacement},
        {"nothing", {}, ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(CoherePipeline::convertTokensToText(testCase.ids, vocabulary), testCase.text) << testCase.name;
    }
}

// Only "<0x" with a lower-case x, exactly two hex digits of either case and a closing ">" parse.
// Signs, other lengths and the empty string give no byte.
TEST(CohereText, BytePiecesAreExactlySixCharacters) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"<0x41>", 0x41}, {"<0xff>", 0xFF}, {"<0xAb>", 0xAB}, {"<0x00>", 0x00}, {"<0xZG>", std::nullopt},
        {"<0x4>", std::nullopt}, {"<0x411>", std::nullopt}, {"<0X41>", std::nullopt}, {"<0x41]", std::nullopt},
        {"<0x+f>", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [piece, expected] : cases) EXPECT_EQ(CoherePipeline::parseByteFallback(piece), expected) << piece;
}

// Keys made of an optional single sign and decimal digits are read, leading zeros included, so
// "0012" becomes 12. Fractions, blanks, letters, doubled signs, the empty key and values too large
// are skipped.
TEST(CohereVocabulary, DecimalKeysAreReadAndOthersSkipped) {
    testing::TemporaryHome home;
    testing::writeFileContents(home.root() / "vocab.json",
                               R"({"5": "a", "+7": "b", "-3": "c", "x1": "d", "": "e", "1.5": "f",
                                   "99999999999999999999": "g", "12 ": "h", "0012": "i", "+-4": "j", "-+6": "k"})");
    const auto vocabulary = CoherePipeline::loadVocabulary(home.root());
    EXPECT_EQ(vocabulary, (CoherePipeline::Vocabulary{{5, "a"}, {7, "b"}, {-3, "c"}, {12, "i"}}));
}

}  // namespace
}  // namespace tessaro
