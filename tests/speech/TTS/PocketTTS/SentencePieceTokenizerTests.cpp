#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro {
namespace {

using testing::ProtoWriter;
using testing::SentencePieceEntry;
using ParseCase = SentencePieceProto::ParseError::Case;

SentencePieceTokenizer tokenizerOf(const std::vector<SentencePieceEntry>& pieces) {
    return SentencePieceTokenizer(testing::sentencePieceModel(pieces));
}

// Ids back to piece texts, so expectations read as the segmentation.
std::vector<std::string> segmentation(const SentencePieceTokenizer& tokenizer, const std::string& text) {
    std::vector<std::string> texts;
    for (int64_t id : tokenizer.encode(text)) texts.push_back(tokenizer.pieces().at(static_cast<size_t>(id)).piece);
    return texts;
}

// The head's pieces, then `count` times the piece.
std::vector<std::string> piecesThenRepeats(std::vector<std::string> head, size_t count, const std::string& piece) {
    head.insert(head.end(), count, piece);
    return head;
}

TEST(SentencePieceTokenizer, ViterbiPicksTheHighestTotalAndTheFirstOfEqualTotals) {
    // ▁he + llo totals -2 and beats ▁hello at -3.
    const auto hello = tokenizerOf({{"▁he", -1}, {"llo", -1}, {"▁hello", -3}, {"h", -10}, {"e", -10},
                                    {"l", -10}, {"o", -10}});
    EXPECT_EQ(segmentation(hello, "hello"), (std::vector<std::string>{"▁he", "llo"}));
    // Position 3 is reached first from start 1 (ab); the later candidate from start 2 only ties.
    const auto tie = tokenizerOf({{"▁a", -1}, {"b", -1}, {"▁", -1}, {"ab", -1}});
    EXPECT_EQ(segmentation(tie, "ab"), (std::vector<std::string>{"▁", "ab"}));
}

TEST(SentencePieceTokenizer, MarksSpacesOnly) {
    const auto tokenizer = tokenizerOf({{"▁", -1}, {"a", -1}, {"\t", -1}});
    EXPECT_TRUE(tokenizer.encode("").empty());
    // One space is searched as two markers.
    EXPECT_EQ(segmentation(tokenizer, " "), (std::vector<std::string>{"▁", "▁"}));
    EXPECT_EQ(segmentation(tokenizer, "a\ta"), (std::vector<std::string>{"▁", "a", "\t", "a"}));
}

TEST(SentencePieceTokenizer, FallsBackToSingleCharactersForTheWholeText) {
    // "▁ab" would cover the start, but "z" has no piece: the whole text goes character by character.
    const auto tokenizer = tokenizerOf({{"▁ab", 0}, {"▁", -1}, {"a", -1}, {"b", -1}});
    EXPECT_EQ(segmentation(tokenizer, "abz"), (std::vector<std::string>{"▁", "a", "b"}));
    // Without any piece there is nothing to search and nothing to fall back to.
    EXPECT_TRUE(tokenizerOf({}).encode("abc").empty());
    EXPECT_EQ(tokenizerOf({}).maxPieceLength(), 0);
}

TEST(SentencePieceTokenizer, LaterDuplicateWinsAndCanonicalFormsMatch) {
    const auto tokenizer = tokenizerOf({{"▁", -1}, {"x", -1}, {"x", -1}, {"e\u0301", -1}});
    EXPECT_EQ(tokenizer.encode("x"), (std::vector<int64_t>{0, 2}));
    // A precomposed e-acute finds the piece stored decomposed.
    EXPECT_EQ(tokenizer.encode("\u00e9"), (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(tokenizer.maxPieceLength(), 2);
}

TEST(SentencePieceTokenizer, MatchesCanonicalFormsWithinAndAcrossCombiningSequences) {
    const std::string longPiece = "▁" + std::string(299, 'a');
    const std::string longLetters(256, 'a');
    const std::string manyMarks = testing::repeatedText("\u0301", 30);
    const struct {
        const char* name;
        std::vector<SentencePieceEntry> pieces;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        // Conjoining jamo compose to one syllable: a match may end after the vowel or after the final.
        {"LV + T beats LVT", {{"▁", -1}, {"하", -1}, {"\u11AB", -1}, {"한", -3}, {"abc", -50}},
         "\u1112\u1161\u11AB", {"▁", "하", "\u11AB"}},
        {"LVT beats LV + T", {{"▁", -1}, {"하", -1}, {"\u11AB", -1}, {"한", -1}, {"abc", -50}},
         "\u1112\u1161\u11AB", {"▁", "한"}},
        {"decomposed text, precomposed piece", {{"▁", -1}, {"\u00e9", -1}, {"x", -1}, {"ab", -1}}, "e\u0301x",
         {"▁", "\u00e9", "x"}},
        // Match lengths count the text's own scalars: a decomposed é is two, longer than any piece here.
        {"longest piece shorter than the sequence", {{"▁", -1}, {"\u00e9", -1}, {"x", -1}}, "e\u0301x", {"▁", "x"}},
        // A combining mark can be a match of its own.
        {"letter and mark apart", {{"▁", -1}, {"e", -1}, {"\u0301", -1}}, "e\u0301", {"▁", "e", "\u0301"}},
        {"compatibility ideograph", {{"▁", -1}, {"\u8C48", -1}}, "\uF900", {"▁", "\u8C48"}},
        {"one piece of 300 scalars", {{"▁", -1}, {"a", -1}, {longPiece, -1}}, std::string(299, 'a'), {longPiece}},
        // Canonical order puts a dot below (class 220) before an acute (230) that came first.
        {"a later mark of a lower class sorts first", {{"▁", -1}, {"a", -1}, {"\u0301", -1}, {"\u0323", -1},
         {"a\u0323\u0301", -1}}, "a\u0301\u0323", {"▁", "a\u0323\u0301"}},
        // Marks of one class keep their order: a-acute-circumflex is not a-circumflex-acute, which
        // would score better and, as the later piece, win if the two were taken as one.
        {"marks of one class keep their order", {{"▁", -1}, {"a", -1}, {"\u0301", -1}, {"\u0302", -1},
         {"a\u0301\u0302", -1.5f}, {"a\u0302\u0301", -1}}, "a\u0301\u0302", {"▁", "a\u0301\u0302"}},
        {"a long run of marks after a letter", {{"▁", -1}, {"a", -1}, {"\u0301", -1}, {"\u00e1", -1}, {longLetters, -1}},
         "a" + testing::repeatedText("\u0301", 3000), piecesThenRepeats({"▁", "\u00e1"}, 2999, "\u0301")},
        // 331 marks: the precomposed letter takes one, eleven pieces of 30 the rest; any other
        // segmentation scores less.
        {"a long run of marks with a piece of many marks", {{"▁", -1}, {"a", -10}, {"\u0301", -10},
         {"\u00e1", -1}, {manyMarks, -1}}, "a" + testing::repeatedText("\u0301", 331),
         piecesThenRepeats({"▁", "\u00e1"}, 11, manyMarks)},
        // Every pair of marks is reordered, at every start within the run.
        {"a long run of marks of two classes", {{"▁", -1}, {"a", -1}, {"\u0301", -1}, {"\u0323", -1},
         {"a\u0323\u0301", -1}, {"\u0323\u0301", -1}}, "a" + testing::repeatedText("\u0301\u0323", 1000),
         piecesThenRepeats({"▁", "a\u0323\u0301"}, 999, "\u0323\u0301")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segmentation(tokenizerOf(c.pieces), c.text), c.expected);
    }
}

TEST(SentencePieceTokenizer, RefusesPiecesBeyondTheBounds) {
    const std::string longest(512, 'a');
    const std::string mostMarks = "a" + testing::repeatedText("\u0301", 30);
    const auto accepted = tokenizerOf({{"▁", -1}, {longest, -1}, {mostMarks, -1}, {mostMarks + "b" + mostMarks, -1}});
    EXPECT_EQ(accepted.maxPieceLength(), 512);
    EXPECT_EQ(segmentation(accepted, longest + mostMarks), (std::vector<std::string>{"▁", longest, mostMarks}));

    const struct {
        const char* name;
        std::vector<SentencePieceEntry> pieces;
        ParseCase expectedCase;
        std::string expected;
    } cases[] = {
        {"one letter past the limit", {{"▁", -1}, {"a", -1}, {longest + "a", -1}}, ParseCase::pieceTooLong,
         "Tokenizer vocabulary entry 2 (\"aaaaaaaaaaaaaaaa…\") is 513 characters long, more than the 512 an entry "
         "may have"},
        // Lengths count code points as written: 257 decomposed letters are 514, though they compose to 257.
        {"decomposed letters", {{testing::repeatedText("e\u0301", 257), -1}}, ParseCase::pieceTooLong,
         "Tokenizer vocabulary entry 0 (\"" + testing::repeatedText("e\u0301", 8) +
             "…\") is 514 characters long, more than the 512 an entry may have"},
        {"space markers of three bytes each", {{"a", -1}, {testing::repeatedText("▁", 600), -1}},
         ParseCase::pieceTooLong,
         "Tokenizer vocabulary entry 1 (\"" + testing::repeatedText("▁", 16) +
             "…\") is 600 characters long, more than the 512 an entry may have"},
        {"one mark past the limit", {{"▁", -1}, {mostMarks + "\u0301", -1}}, ParseCase::markRunTooLong,
         "Tokenizer vocabulary entry 1 (\"a" + testing::repeatedText("\u0301", 15) +
             "…\") holds 31 combining marks in a row, more than the 30 an entry may hold"},
        // The run is that of the decomposition: e-with-dot-below-and-circumflex brings two marks.
        {"marks of a precomposed letter", {{"\u1EC7" + testing::repeatedText("\u0301", 29), -1}},
         ParseCase::markRunTooLong,
         "Tokenizer vocabulary entry 0 (\"\u1EC7" + testing::repeatedText("\u0301", 15) +
             "…\") holds 31 combining marks in a row, more than the 30 an entry may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = testing::errorThrownBy<SentencePieceProto::ParseError>([&] { tokenizerOf(c.pieces); });
        EXPECT_EQ(error.kind(), c.expectedCase);
        EXPECT_EQ(error.what(), c.expected);
    }
}

TEST(SentencePieceProto, ReadsPiecesAndSkipsEveryOtherField) {
    ProtoWriter piece;
    piece.varintField(3, 2).fixed64Field(7, 1).bytesField(8, "x").fixed32Field(9, 5);
    piece.bytesField(1, "first").floatField(2, 1).bytesField(1, "▁ok").floatField(2, -2.5f);
    ProtoWriter model;
    model.varintField(5, 300).fixed64Field(6, 1).fixed32Field(7, 2).bytesField(2, "spec");
    model.fixed32Field(1, 0);  // field 1 with another wire type is skipped too
    model.bytesField(1, piece.bytes());
    model.bytesField(1, testing::sentencePieceMessage({"bare", std::nullopt}));
    const auto pieces = SentencePieceProto::parse(model.bytes());
    EXPECT_EQ(pieces, (std::vector<SentencePieceProto::Piece>{{"▁ok", -2.5f}, {"bare", 0}}));
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceProto, BrokenFilesFail) {
    const auto whole = testing::sentencePieceModel({{"▁hello", -1}});
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 3);
    // A piece whose score runs past its own end fails even though the file goes on.
    ProtoWriter shortPiece;
    shortPiece.bytesField(1, ProtoWriter().key(2, 5).raw("ab").bytes()).bytesField(2, "trailing bytes");
    ProtoWriter tenByteVarint;
    tenByteVarint.raw("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81");
    ProtoWriter lengthPastEnd;
    lengthPastEnd.key(2, 2).varint(UINT64_MAX);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseCase expected;
    } cases[] = {
        {"cut inside a piece", cut, ParseCase::unexpectedEnd},
        {"field past its piece", shortPiece.bytes(), ParseCase::unexpectedEnd},
        {"wire type 3", ProtoWriter().key(4, 3).bytes(), ParseCase::invalidData},
        {"wire type 7 in a piece", ProtoWriter().bytesField(1, ProtoWriter().key(4, 7).bytes()).bytes(),
         ParseCase::invalidData},
        {"0xFF in a piece text", ProtoWriter().bytesField(1, ProtoWriter().bytesField(1, "a\xff").bytes()).bytes(),
         ParseCase::invalidUtf8},
        {"ten-byte varint with its high bit set", tenByteVarint.bytes(), ParseCase::invalidData},
        {"varint cut at the end", ProtoWriter().raw("\x08\x80").bytes(), ParseCase::unexpectedEnd},
        {"huge length", lengthPastEnd.bytes(), ParseCase::unexpectedEnd},
        {"fixed64 past the end", ProtoWriter().key(3, 1).raw("1234").bytes(), ParseCase::unexpectedEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectErrorCase<SentencePieceProto::ParseError>(c.expected,
                                                                 [&] { SentencePieceProto::parse(c.bytes); });
    }
    EXPECT_STREQ(SentencePieceProto::ParseError(ParseCase::invalidUtf8).what(),
                 "SentencePieceProto.ParseError.invalidUtf8");
}

}  // namespace
}  // namespace tessaro
