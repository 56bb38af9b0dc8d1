/*
 * Tests TtsCustomLexicon, which parses word=phoneme lines into a map from each word to a list of
 * phoneme tokens and looks words up in it. parse breaks the text at each line break, skips blanks
 * and # comments, and splits each line at its first '='. Word and phonemes are trimmed, and the
 * phonemes become one token per character, with a combining mark kept on the character before it
 * and one ' ' token per whitespace run. load reads a file and parses it. Lookups try the exact
 * word, then a lower-cased map, then a normalized form; merged builds a new lexicon in which the
 * other lexicon wins on shared words.
 */
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using LexiconEntries = TtsCustomLexicon::PhonemeMap;
using LexiconTokens = std::vector<std::string>;

TEST(TtsCustomLexicon, LinesBecomeEntries) {
    const struct {
        std::string text;
        LexiconEntries entries;
    } cases[] = {
        {"# only comments\n\n   \t\n  # and blanks", {}},
        {"tomato = t \u0259 m", {{"tomato", {"t", " ", "\u0259", " ", "m"}}}},
        {"a=x\na=y", {{"a", {"y"}}}},                               // a later line replaces
        {"k = a=b", {{"k", {"a", "=", "b"}}}},                      // further "=" are phonemes
        {"x=\t a \t\u00A0 b ", {{"x", {"a", " ", "b"}}}},           // one blank per run
        {"o=o\u028A\r\np=p\u2028q=k\u0361", {{"o", {"o", "\u028A"}}, {"p", {"p"}}, {"q", {"k\u0361"}}}},
    };
    // count and isEmpty follow the entries map, so a word given twice counts once.
    for (const auto& c : cases) {
        const TtsCustomLexicon lexicon = TtsCustomLexicon::parse(c.text);
        EXPECT_EQ(lexicon.entries(), c.entries) << c.text;
        EXPECT_EQ(lexicon.count(), c.entries.size());
        EXPECT_EQ(lexicon.isEmpty(), c.entries.empty());
    }
}

// Parsing stops at the first bad line; numbering starts at 1 and includes comment and blank lines.
TEST(TtsCustomLexicon, FirstBadLineFailsWithItsNumberAndReason) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"=abc", "Invalid lexicon format at line 1: empty word"},
        {"ok=a\n# fine\nno separator", "Invalid lexicon format at line 3: missing '=' separator"},
        // A carriage return and a line feed are two line breaks.
        {"ok=a\r\nword = \t", "Invalid lexicon format at line 3: empty phonemes for 'word'"},
        {"bad\n=also bad", "Invalid lexicon format at line 1: missing '=' separator"},
    };
    for (const auto& c : cases) {
        const TTSError error = testing::errorThrownBy<TTSError>([&] { TtsCustomLexicon::parse(c.text); });
        EXPECT_EQ(error.kind(), TTSError::Case::processingFailed);
        EXPECT_EQ(error.detail(), c.message);
    }
}

TEST(TtsCustomLexicon, LoadsAFileOrPassesOnTheReadingError) {
    testing::TemporaryHome home;
    testing::writeFileContents(home.root() / "words.txt", "# mine\nTessaro=t \u025B s");
    EXPECT_EQ(TtsCustomLexicon::load(home.root() / "words.txt").entries(), (LexiconEntries{{"Tessaro", {"t", " ", "\u025B", " ", "s"}}}));
    // A missing file surfaces as the platform's reading exception, not as a TTSError.
    EXPECT_THROW(TtsCustomLexicon::load(home.root() / "absent.txt"), platform::foundation::PlatformException);
    // A byte-order mark before the first word is no part of it.
    testing::writeFileContents(home.root() / "marked.txt", "\xEF\xBB\xBFTessaro=t\n\xEF\xBB\xBFx=y");
    const TtsCustomLexicon marked = TtsCustomLexicon::load(home.root() / "marked.txt");
    EXPECT_EQ(marked.phonemes("Tessaro"), LexiconTokens{"t"});
    // Only the mark at the very start of the file is dropped; a mark at the start of a later line
    // stays in that word.
    EXPECT_EQ(marked.entries(), (LexiconEntries{{"Tessaro", {"t"}}, {"\xEF\xBB\xBFx", {"y"}}}));
    EXPECT_TRUE(TtsCustomLexicon::empty().isEmpty());
}

TEST(TtsCustomLexicon, LookupsPreferExactThenLowerCasedThenNormalized) {
    const TtsCustomLexicon lexicon(LexiconEntries{{"Nice", {"N"}}, {"nice", {"n"}}, {"US", {"U"}}, {"Us", {"u"}},
                                           {"don't", {"d"}}, {"Rock'n'Roll", {"r"}}});
    // The canonical (already lower-case) key wins; without one, the key first in string order.
    EXPECT_EQ(lexicon.lowercaseEntries().at("nice"), LexiconTokens{"n"});
    // 'US' and 'Us' both lower to 'us' and neither is canonical, so 'US', first in byte order
    // because 'S' sorts before 's', wins.
    EXPECT_EQ(lexicon.lowercaseEntries().at("us"), LexiconTokens{"U"});
    const struct {
        std::string word;
        std::optional<LexiconTokens> tokens;
    } lookups[] = {
        {"Nice", LexiconTokens{"N"}},
        {"NICE", LexiconTokens{"n"}},
        {"uS", LexiconTokens{"U"}},
        {"DON\u2019T", LexiconTokens{"d"}},        // right single quotation mark, through the normalized map
        {"don\u02BCt!", LexiconTokens{"d"}},       // modifier letter apostrophe, punctuation dropped
        {"rock\u2032n\u2032roll", LexiconTokens{"r"}},
        {"dont", std::nullopt},
        {"?!", std::nullopt},               // normalizes to nothing
    };
    // 'dont' misses because normalization maps apostrophe variants onto the one in "don't" rather
    // than removing it, and '?!' normalizes to nothing and so matches no entry.
    for (const auto& l : lookups) EXPECT_EQ(lexicon.phonemes(l.word), l.tokens) << l.word;
}

TEST(TtsCustomLexicon, MergedTakesTheOtherLexiconsTokensForSharedWords) {
    const TtsCustomLexicon mine(LexiconEntries{{"Kept", {"k"}}, {"shared", {"s"}}});
    const TtsCustomLexicon theirs(LexiconEntries{{"shared", {"S"}}, {"added", {"a"}}});
    const TtsCustomLexicon merged = mine.merged(theirs);
    // 'shared' takes the argument's tokens, words found in only one lexicon are kept, and the
    // lower-cased lookups work on the result.
    EXPECT_EQ(merged.entries(), (LexiconEntries{{"Kept", {"k"}}, {"shared", {"S"}}, {"added", {"a"}}}));
    EXPECT_EQ(merged.phonemes("kept"), LexiconTokens{"k"});
    EXPECT_EQ(merged.phonemes("SHARED"), LexiconTokens{"S"});
    EXPECT_EQ(mine.phonemes("shared"), LexiconTokens{"s"});  // the original is unchanged
}

}  // namespace
}  // namespace tessaro
