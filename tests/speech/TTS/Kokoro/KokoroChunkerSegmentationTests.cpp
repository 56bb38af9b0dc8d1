/*
 * Tests the helpers that prepare raw text for chunking: they collapse line breaks, split sentences
 * and guess a language, cut text into word and punctuation atoms, and reduce a word to its lexicon
 * form. Further helpers cut after clause marks and join segments back together. Most tests are
 * tables of input and expected output, and each failure prints the input that caused it.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "speech/TTS/SSML/PhoneticWords.h"

namespace tessaro {
namespace {

using Atom = KokoroChunker::AtomToken;
using Strings = std::vector<std::string>;

// Both helpers build an atom whose text and payload carry the same string; word gives a word atom
// and mark gives a punctuation atom.
Atom word(std::string text) { return {text, KokoroChunker::WordAtom{text}}; }
Atom mark(std::string text) { return {text, KokoroChunker::PunctuationAtom{text}}; }

TEST(KokoroChunkerSegmentation, CollapsesLineBreaksIntoOneBlank) {
    // Breaks at the start and end disappear rather than turning into blanks, so "\n\nx\n" becomes
    // "x". A CRLF pair becomes a single blank.
    const struct {
        std::string text;
        std::string collapsed;
    } cases[] = {
        {"Hello\r\nworld\n\nagain", "Hello world again"},
        {"a \nb", "a  b"},  // blanks next to a break stay
        {"no breaks  here ", "no breaks  here "},
        {"\n\nx\n", "x"},
        {"a\xE2\x80\xA8" "b\xC2\x85" "c\vd\fe\rf", "a b c d e f"},  // LS, NEL, VT, FF, CR
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::collapseNewlines(c.text), c.collapsed) << c.text;
}

TEST(KokoroChunkerSegmentation, SplitsSentencesAndFallsBackToTheWholeText) {
    // Sentences come back trimmed, and a newline between them is not kept.
    const auto split = KokoroChunker::splitIntoSentences("  Hello there.  How are you?\nFine! ");
    EXPECT_EQ(split.sentences, (Strings{"Hello there.", "How are you?", "Fine!"}));
    EXPECT_EQ(split.language, "en");
    // Blanks only: the text itself, untrimmed.
    EXPECT_EQ(KokoroChunker::splitIntoSentences("   ").sentences, Strings{"   "});
    // The guessed language chooses the rules; no letters decide for English.
    EXPECT_EQ(KokoroChunker::splitIntoSentences("Да. Нет.").language, "ru");
}

TEST(KokoroChunkerSegmentation, CutsTextIntoWordAndPunctuationAtoms) {
    const struct {
        std::string text;
        std::vector<Atom> atoms;
    } cases[] = {
        {"Don\xE2\x80\x99t stop", {word("Don't"), word("stop")}},
        {"\xE2\x80\x99tis", {word("'tis")}},
        {"it\xCA\xBCs o\xE2\x80\xB2", {word("it's"), word("o'")}},
        {"Wait... what?!", {word("Wait"), mark("."), mark("."), mark("."), word("what"), mark("?"), mark("!")}},
        {"C# rocks \xF0\x9F\x91\x8D", {word("C#"), word("rocks"), word("\xF0\x9F\x91\x8D")}},
        {"a-b", {word("a"), mark("-"), word("b")}},
        {"\xC2\xBD of 42%", {word("\xC2\xBD"), word("of"), word("42"), mark("%")}},
        {" \t\n ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::tokenizeAtoms(c.text), c.atoms) << c.text;
}

// ASCII is classed without the property tables; the tables must agree on every ASCII character.
TEST(KokoroChunkerSegmentation, AsciiCharactersFollowTheUnicodeRules) {
    // Each ASCII code from 1 up is placed between "a" and "b". Whitespace must split the two
    // words, a phonetic-word character must join them into one, and anything else must stand
    // between them as a mark.
    for (int code = 1; code < 0x80; ++code) {
        const char c = static_cast<char>(code);
        const std::string character(1, c);
        std::vector<Atom> expected;
        if (platform::text::isWhiteSpace(static_cast<char32_t>(code))) {
            expected = {word("a"), word("b")};
        } else if (isPhoneticWordCharacter(character)) {
            expected = {word("a" + character + "b")};
        } else {
            expected = {word("a"), mark(character), word("b")};
        }
        EXPECT_EQ(KokoroChunker::tokenizeAtoms("a" + character + "b"), expected) << code;

        const auto category = platform::text::generalCategory(static_cast<char32_t>(code));
        // The lexicon form keeps letters, decimal digits and the apostrophe, lowercased; any other
        // character gives an empty form.
        const bool isKept = platform::text::isLetter(category) ||
                            category == platform::text::GeneralCategory::decimalNumber || c == '\'';
        const std::string lower = platform::text::lowercased(character);
        EXPECT_EQ(KokoroChunker::normalize(character), isKept ? lower : "") << code;
    }
}

TEST(KokoroChunkerSegmentation, LexiconFormKeepsLettersMarksDigitsAndApostrophes) {
    const struct {
        std::string word;
        std::string form;
    } cases[] = {
        {"Don't!", "don't"},
        {"\xC3\x9Cn\xC3\xAF" "code", "\xC3\xBCn\xC3\xAF" "code"},  // Ünïcode -> ünïcode
        {"\xC2\xBD", ""},                                            // ½ is a number, not a digit
        {"#", ""},
        {"C#", "c"},
        {"A42b", "a42b"},
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},  // a combining mark stays
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::normalize(c.word), c.form) << c.word;
}

TEST(KokoroChunkerSegmentation, SplitsAfterClauseMarksKeepingThem) {
    const struct {
        std::string text;
        Strings clauses;
    } cases[] = {
        {"First part, second part; third", {"First part,", "second part;", "third"}},
        {"one, two; three", {"one,", "two;", "three"}},
        {"Note: this", {"Note:", "this"}},
        {"Stop. Go.", {"Stop. Go."}},
        {"Wait, \xE2\x80\x94 \"quoted\" (yes)", {"Wait,", "\xE2\x80\x94 \"quoted\" (yes)"}},
        {"3,000 people", {"3,000 people"}},  // a number's separator is not a clause mark
        {"a,, b", {"a,,", "b"}},  // the second comma was taken by the first cut
        {"trailing,", {"trailing,"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::splitByPunctuation(c.text), c.clauses) << c.text;
}

TEST(KokoroChunkerSegmentation, JoinsWithOneBlankUnlessAMarkFollows) {
    const struct {
        std::string base;
        std::string segment;
        std::string joined;
    } cases[] = {
        {"Hello", " , world", "Hello, world"},
        {"Hello", "world", "Hello world"},
        {"", "  x ", "x"},
        {"Hello", " \n", "Hello"},
        {"Say", "\xE2\x80\x9D end", "Say\xE2\x80\x9D end"},
        {"a", "(b)", "a (b)"},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::appendSegment(c.base, c.segment), c.joined) << c.segment;
}

}  // namespace
}  // namespace tessaro
