#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro {
namespace {

using Chunks = std::vector<std::string>;

// Every ASCII text of n characters counts n + 1 tokens, so each budget below follows from the
// lengths of the texts. A prefix sentence that would take a wrongly split-off fragment into its
// chunk makes every wrong sentence break visible.
const SentencePieceTokenizer& characterTokenizer() {
    static const SentencePieceTokenizer tokenizer(testing::characterSentencePieceModel());
    return tokenizer;
}

TEST(PocketTtsTextChunking, CountsTheFixtureTokenizerAsCharactersPlusOne) {
    EXPECT_EQ(characterTokenizer().encode("Hi there.").size(), 10u);
    EXPECT_EQ(characterTokenizer().encode("a\nb c").size(), 6u);
}

TEST(PocketTtsTextChunking, CutsAtSentencesAndKeepsAbbreviationsInitialsAndDecimals) {
    const std::string thirtyA = std::string(28, 'a') + ".";
    const std::string thirtyB = std::string(28, 'b') + ".";
    const std::string tenC = std::string(8, 'c') + ".";
    const std::string longWord(30, 'x');
    const struct {
        std::string text;
        int64_t budget;
        Chunks chunks;
    } cases[] = {
        {"", 50, {""}},
        {" \n\t ", 50, {""}},
        {"  One. Two.  \n", 50, {"One. Two."}},
        {"Hi there. Dr. Smith.", 15, {"Hi there.", "Dr. Smith."}},
        {"Hi there. DR. Smith.", 15, {"Hi there.", "DR. Smith."}},
        {"Hi there. J. R. Smith.", 15, {"Hi there.", "J. R. Smith."}},
        {"Hi there. It costs 3.5 now.", 20, {"Hi there.", "It costs 3.5 now."}},
        {"Is it? Yes!", 8, {"Is it?", "Yes!"}},
        // The period after St ends nothing, but the rest is still the last sentence.
        {"Go now. We met at Main St.", 20, {"Go now.", "We met at Main St."}},
        // Neither e nor g is an abbreviation or upper case: both periods end sentences.
        {"Hello. e.g. this", 9, {"Hello.", "e. g.", "this"}},
        // The merge never looks back at a closed chunk.
        {thirtyA + " " + thirtyB + " " + tenC, 50, {thirtyA, thirtyB + " " + tenC}},
        // A word over the budget is a chunk of its own, never split.
        {"Hi. " + longWord, 10, {"Hi.", longWord}},
        // Clause marks split an over-long sentence; a comma between digits does not.
        {"1,000 people came, and left", 20, {"1,000 people came,", "and left"}},
        {"Wait: one; two, three four five six", 12, {"Wait: one;", "two,", "three four", "five six"}},
        // Line breaks are ordinary characters until normalization, and do not separate words.
        {"Hi there.\nHow are you?", 12, {"Hi there.", "\nHow are", "you?"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PocketTtsSynthesizer::chunkText(c.text, characterTokenizer(), c.budget), c.chunks)
            << ::testing::PrintToString(c.text);
    }
}

TEST(PocketTtsTextChunking, NormalizesEachChunkForSpeaking) {
    const std::string pad(8, ' ');
    const struct {
        std::string text;
        std::string normalized;
        int64_t framesAfterEos;
    } cases[] = {
        {"", pad, 3},
        {"  hello   world  ,;", pad + "Hello world.", 3},
        {"one two three four five", "One two three four five.", 1},
        {"one two three four", pad + "One two three four.", 3},
        {"Well, ;", pad + "Well,.", 3},
        {"line\nbreak\n\n here!", pad + "Line break here!", 3},
        {"done?", pad + "Done?", 3},
        {"3 apples", pad + "3 apples.", 3},
        {"\"quoted\" word", pad + "\"quoted\" word.", 3},
        {"\u00e9lan vital", pad + "\u00c9lan vital.", 3},
        // Long enough to exhaust the search's backtracking states when each blank kept one.
        {"one" + std::string(1000000, ' ') + "two", pad + "One two.", 3},
    };
    for (const auto& c : cases) {
        const auto result = PocketTtsSynthesizer::normalizeText(c.text);
        EXPECT_EQ(result.text, c.normalized) << ::testing::PrintToString(c.text);
        EXPECT_EQ(result.framesAfterEos, c.framesAfterEos) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace tessaro
