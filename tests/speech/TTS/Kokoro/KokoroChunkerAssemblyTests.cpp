/*
 * Tests the chunk builder on single segments: buildChunks turns one segment into TextChunks under
 * a token capacity, and tokenCountForSegment gives its token total. The fixture keeps the lexicon,
 * the allowed vocabulary, an optional custom lexicon and the running word and override indices as
 * members. Because of that, state passed to one call stays visible to the test's later checks and
 * calls. A log capture collects the error messages the chunker emits.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/tts/ChunkerLexicon.h"

namespace tessaro {
namespace {

using platform::system::LogType;
using testing::tts::ChunkerG2PHome;
using testing::tts::G2PWordScript;
using Strings = std::vector<std::string>;

class KokoroChunkerAssembly : public ::testing::Test {
protected:
    // A 15-token word larger than the capacity of 10 used below, so the tests can show a word that
    // is never split.
    KokoroChunkerAssembly() { lexicon_.emplace("long", Strings(15, "k")); }

    std::vector<TextChunk> build(std::string_view segment, int capacity = 100,
                                 const std::vector<TtsPhoneticOverride>& overrides = {}) {
        // The custom lexicon is passed only once a test has set it; wordIndex_ and overrideIndex_
        // go in by reference, and buildChunks advances them.
        return KokoroChunker::buildChunks(segment, lexicon_, fixture().caseSensitive, custom_ ? &*custom_ : nullptr,
                                          allowed_, capacity, wordIndex_, overrides, overrideIndex_, std::nullopt);
    }
    int count(std::string_view segment, int capacity = 100) {
        return KokoroChunker::tokenCountForSegment(segment, lexicon_, fixture().caseSensitive,
                                                   custom_ ? &*custom_ : nullptr, allowed_, capacity, std::nullopt);
    }
    // Only error-level chunker messages count as warnings here.
    Strings warnings() const { return testing::tts::chunkerMessages(capture_, LogType::error); }
    static const testing::tts::ChunkerLexicons& fixture() { return testing::tts::chunkerLexicons(); }

    ChunkerG2PHome home_;  // every word outside the lexicon decodes to nothing
    testing::LogCapture capture_;
    KokoroChunker::Lexicon lexicon_ = fixture().lower;
    KokoroChunker::AllowedTokens allowed_ = fixture().vocabulary;
    std::optional<TtsCustomLexicon> custom_;
    int wordIndex_ = 0;
    size_t overrideIndex_ = 0;
};

TEST_F(KokoroChunkerAssembly, MarksTakeNoBlankBeforeOrAfterThem) {
    const auto chunks = build("Hello, world.");
    // Words leave the marks out while atoms keep them. The phonemes put no blank token beside ","
    // or ".", and the text joins each mark to the word before it.
    const TextChunk expected{{"Hello", "world"},
                             {"Hello", ",", "world", "."},
                             {"h", "ə", "l", "O", ",", "w", "ɜ", "ɹ", "l", "d", "."},
                             0,
                             0,
                             "Hello, world."};
    EXPECT_EQ(chunks, std::vector<TextChunk>{expected});
    // The count equals the phoneme total: 4 for "hello", 1 for ",", 5 for "world" and 1 for ".".
    EXPECT_EQ(count("Hello, world."), 11);
    // Between two words a " " token is inserted: 3 + 1 + 6 = 10 tokens.
    EXPECT_EQ(build("good morning").at(0).phonemes,
              (Strings{"ɡ", "ʊ", "d", " ", "m", "ɔ", "ɹ", "n", "ɪ", "ŋ"}));
    // A blank segment yields no chunk at all rather than an empty one.
    EXPECT_TRUE(build("  ").empty());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(KokoroChunkerAssembly, FullChunksCloseBeforeTheWordThatWouldOverflow) {
    // want 4, cat 3, want 4 tokens; capacity 10: 4 + 1 + 3 = 8, then 4 without the blank.
    const auto chunks = build("want cat want", 10);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].phonemes, (Strings{"w", "ɑ", "n", "t", " ", "k", "æ", "t"}));
    EXPECT_EQ(chunks[0].text, "want cat");
    EXPECT_EQ(chunks[1].phonemes, (Strings{"w", "ɑ", "n", "t"}));
    EXPECT_EQ(chunks[1].words, Strings{"want"});

    // A word is never split: 15 tokens stand alone in a chunk above the capacity.
    const auto longWord = build("cat long cat", 10);
    // "cat" takes 3 tokens, and adding the blank and 15 more would reach 19, so "long" opens chunk
    // two. From 15, another blank and "cat" would overflow again, so "cat" opens chunk three.
    ASSERT_EQ(longWord.size(), 3u);
    EXPECT_EQ(longWord[1].phonemes, Strings(15, "k"));
    EXPECT_EQ(longWord[2].phonemes, (Strings{"k", "æ", "t"}));

    // A mark that overflows starts the next chunk.
    const auto marks = build("want cat, cat", 8);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[1].atoms, (Strings{",", "cat"}));
    EXPECT_EQ(marks[1].text, ", cat");
}

TEST_F(KokoroChunkerAssembly, WhatCannotBeVoicedIsDropped) {
    // The unknown words "zork" and "blah" give no tokens and are dropped, and so is "%". The ","
    // after "zork" stays, next to the first "cat".
    const auto chunks = build("cat % zork, blah zork cat.");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].words, (Strings{"cat", "cat"}));
    EXPECT_EQ(chunks[0].atoms, (Strings{"cat", ",", "cat", "."}));
    EXPECT_EQ(chunks[0].phonemes, (Strings{"k", "æ", "t", ",", "k", "æ", "t", "."}));
    EXPECT_EQ(chunks[0].text, "cat, cat.");
    // The missing words are reported once, sorted and without the repeated "zork".
    EXPECT_EQ(warnings(), Strings{"Missing phoneme entries for: blah, zork"});
    EXPECT_EQ(wordIndex_, 5);  // dropped words are counted
}

TEST_F(KokoroChunkerAssembly, OverridesReplaceTheirWordsAndStaleOnesAreLogged) {
    // Override fields start with the word index and end with the word text. The second entry for
    // index 0 comes after index 0 has already been taken, so it counts as stale.
    const std::vector<TtsPhoneticOverride> overrides{
        {0, {"k"}, {}, "", "a"},
        {0, {"t"}, {}, "", "duplicate"},
        {2, {"d"}, {}, "", "c"},
    };
    const auto chunks = build("a b c", 100, overrides);
    // "b" has no override and keeps its lexicon tokens. overrideIndex_ reaches 3 because every
    // entry, including the stale one, was consumed.
    EXPECT_EQ(chunks.at(0).phonemes, (Strings{"k", " ", "b", "i", " ", "d"}));
    EXPECT_EQ(warnings(), Strings{"Skipping stale phonetic override for word: duplicate (index 0)"});
    EXPECT_EQ(overrideIndex_, 3u);
}

TEST_F(KokoroChunkerAssembly, AnOverrideOnAWordWithoutLexiconFormIsStale) {
    // "#" has an empty lexicon form, so its override is stale and the word is dropped. The
    // override for "c" holds only "Q", which is not in the vocabulary, so "c" keeps its lexicon
    // tokens.
    const std::vector<TtsPhoneticOverride> overrides{{1, {"k"}, {}, "", "#"}, {2, {"Q"}, {}, "", "c"}};
    const auto chunks = build("a # c", 100, overrides);
    EXPECT_EQ(chunks.at(0).phonemes, (Strings{"ə", " ", "s", "i"}));
    EXPECT_EQ(warnings(), (Strings{"Skipping stale phonetic override for word: # (index 1)",
                                   "Phonetic override for word index 2 (word: c) produced no valid tokens; falling "
                                   "back to lexicon"}));
}

TEST_F(KokoroChunkerAssembly, WordIndicesCarryOnAcrossSegments) {
    // Five words were counted by earlier segments, so "cat", "#", "zork" and "cat" are words 5 to
    // 8. The override for word 3 lies behind them, and the one for word 8 replaces the last "cat".
    wordIndex_ = 5;
    const std::vector<TtsPhoneticOverride> overrides{{3, {"t"}, {}, "", "earlier"}, {8, {"d"}, {}, "", "cat"}};
    const auto chunks = build("cat # zork cat", 100, overrides);
    EXPECT_EQ(chunks.at(0).phonemes, (Strings{"k", "æ", "t", " ", "d"}));
    // The dropped "#" and "zork" still advance the index, to 9.
    EXPECT_EQ(wordIndex_, 9);
    EXPECT_EQ(overrideIndex_, 2u);
}

TEST_F(KokoroChunkerAssembly, CustomLexiconEntriesWinAndUnusableOnesAreWarnedOncePerRun) {
    Strings fourteenInvalid;
    for (int i = 0; i < 14; ++i) fourteenInvalid.push_back("Q" + std::to_string(i));
    // "cat" keeps its one valid token "k". "run" has no valid token, and "get" has no tokens at
    // all, so both fall back to the main lexicon. "make" has 14 invalid tokens, and the warning
    // lists only the first 12.
    custom_ = TtsCustomLexicon({{"cat", {"Q", "R", "k"}}, {"run", {"Q", "R"}}, {"get", {}}, {"make", fourteenInvalid}});
    const auto chunks = build("cat run run get make");
    EXPECT_EQ(chunks.at(0).phonemes, (Strings{"k", " ", "ɹ", "ʌ", "n", " ", "ɹ", "ʌ", "n", " ", "ɡ", "ɛ", "t", " ",
                                              "m", "A", "k"}));
    // Counting uses the custom entry: "k", a blank, then the 3 lexicon tokens of "run". It adds no
    // warning to the list below.
    EXPECT_EQ(count("cat run"), 1 + 1 + 3);
    // The repeated "run" in the first build warned only once; a second build call warns again.
    build("run");  // a new run warns again
    EXPECT_EQ(warnings(),
              (Strings{"Custom lexicon entry for 'run' has no tokens in Kokoro vocabulary (first invalid: Q R). Ensure "
                       "your custom phonemes match the Kokoro vocabulary.",
                       "Custom lexicon entry for 'get' produced no usable phoneme tokens.",
                       "Custom lexicon entry for 'make' has no tokens in Kokoro vocabulary (first invalid: Q0 Q1 Q2 Q3 "
                       "Q4 Q5 Q6 Q7 Q8 Q9 Q10 Q11). Ensure your custom phonemes match the Kokoro vocabulary.",
                       "Custom lexicon entry for 'run' has no tokens in Kokoro vocabulary (first invalid: Q R). Ensure "
                       "your custom phonemes match the Kokoro vocabulary."}));
}

TEST_F(KokoroChunkerAssembly, CountingStopsAtTheFirstAtomAboveTheCapacity) {
    // While this object lives, the model fails on "zork".
    const ChunkerG2PHome failing(ChunkerG2PHome::Script{{"zork", G2PWordScript::failure()}});
    EXPECT_EQ(count("cat cat cat"), 11);
    // The third word would fail the model; the count ends before it is resolved.
    EXPECT_EQ(count("cat cat zork", 5), 7);
    testing::expectErrorCase<G2PModel::G2PModelError>(G2PModel::G2PModelError::Case::decoderPredictionFailed,
                                                      [&] { count("cat cat zork", 100); });
    testing::expectErrorCase<G2PModel::G2PModelError>(G2PModel::G2PModelError::Case::decoderPredictionFailed,
                                                      [&] { build("cat cat zork"); });
    // The model failure leaves as an exception, not as a missing-word warning.
    EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace tessaro
