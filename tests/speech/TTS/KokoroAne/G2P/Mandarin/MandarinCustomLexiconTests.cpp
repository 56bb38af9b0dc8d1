/*
 * The tests cover MandarinCustomLexicon. It parses text lines of a word followed by pinyin tokens
 * (a base plus a tone digit) or '@'-prefixed bopomofo tokens. It also builds lexicons from
 * word-to-token maps, finds the longest key at a grapheme position, merges two lexicons and loads
 * UTF-8 files. Failures are KokoroAneError inputProcessingFailed, and the tests compare their
 * exact detail text, which names the word, the token or a 1-based line. Words are compared by
 * canonical equivalence, both when checking duplicates and when matching.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/text/Graphemes.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using Lexicon = MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;
using TokenTexts = std::map<std::string, std::vector<std::string>>;

// Builds an expected pinyin syllable token. Every syllable in these tests has its third field
// false.
Token lexiconSyllable(std::string base, int64_t tone) { return Token::syllable({std::move(base), tone, false}); }

// The detail of the inputProcessingFailed the call must throw.
template <typename Call>
std::string lexiconFailureOf(Call&& call, std::source_location where = std::source_location::current()) {
    // where defaults at the call site, so a failure is reported at the test line that called this
    // helper.
    const auto error = tessaro::testing::errorThrownBy<KokoroAneError>(std::forward<Call>(call), where);
    // The kind is checked, but the detail is returned even on mismatch, so the message comparison
    // still runs.
    EXPECT_EQ(error.kind(), KokoroAneError::Case::inputProcessingFailed) << error.what();
    return error.detail();
}

// Lines starting with '#' after optional whitespace, and blank lines, are skipped. Tokens may be
// separated by spaces or tabs, and trailing spaces are ignored.
TEST(MandarinCustomLexiconTest, ParsesWordsAndTokens) {
    const Lexicon lexicon = Lexicon::parse(
        "# my words\n"
        "\n"
        "重庆 chong2 qing4\n"
        "  # an indented comment\n"
        "行\t@ㄏㄤ2\n"
        "卡拉OK ka3 la1 @ㄛ1 @ㄎㄟ1   \n"
        "绿 L\u00DC4\n");
    EXPECT_EQ(lexicon.count(), 4u);
    // 卡拉OK is the longest key, at four characters.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 4);
    EXPECT_EQ(lexicon.entries().at("重庆"), (std::vector<Token>{lexiconSyllable("chong", 2), lexiconSyllable("qing", 4)}));
    EXPECT_EQ(lexicon.entries().at("行"), std::vector<Token>{Token::bopomofo("ㄏㄤ2")});
    EXPECT_EQ(lexicon.entries().at("卡拉OK"),
              (std::vector<Token>{lexiconSyllable("ka", 3), lexiconSyllable("la", 1), Token::bopomofo("ㄛ1"), Token::bopomofo("ㄎㄟ1")}));
    EXPECT_EQ(lexicon.entries().at("绿"), std::vector<Token>{lexiconSyllable("lv", 4)});
    // "#" starts no comment after the word: it is a token, and not a valid one.
    EXPECT_EQ(lexiconFailureOf([] { Lexicon::parse("绿 lv4 #x\n"); }),
              "MandarinCustomLexicon: '绿' has invalid pinyin token '#x' (expected base+tone-digit, e.g. 'zi4')");
}

// Empty text, blank lines, comment-only text and CR LF endings all produce a lexicon equal to
// empty(), with a longest key of 0.
TEST(MandarinCustomLexiconTest, EmptyTextsAndCommentsGiveTheEmptyLexicon) {
    for (const std::string_view text : {"", "\n\n", "# only\n   # comments\n\t\n", "#x\r\n\r\n"}) {
        const Lexicon lexicon = Lexicon::parse(text);
        EXPECT_EQ(lexicon, Lexicon::empty());
        EXPECT_TRUE(lexicon.isEmpty());
        EXPECT_EQ(lexicon.maxKeyCharCount(), 0);
    }
    // A lexicon built from an empty map also equals empty().
    EXPECT_EQ(Lexicon(Lexicon::Entries{}), Lexicon::empty());
    EXPECT_NE(Lexicon(Lexicon::Entries{{"北", {lexiconSyllable("bei", 3)}}}), Lexicon::empty());
}

// Line numbers count every line, including blank and comment lines. Structural line faults are
// reported before any token is validated.
TEST(MandarinCustomLexiconTest, FileFaultsNameTheirLine) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"重庆 chong2 qing4\n\n北京\n", "MandarinCustomLexicon: line 3 has no tokens: '北京'"},
        {"  北京  \n", "MandarinCustomLexicon: line 1 has no tokens: '北京'"},
        {"# a\n北 bei3\n\n\n北 bei4\n", "MandarinCustomLexicon: duplicate word '北' on line 5"},
        // Line faults come before any token is looked at.
        {"a zz9\nb\n", "MandarinCustomLexicon: line 2 has no tokens: 'b'"},
        // CR LF and a lone CR end lines as LF does.
        {"# c\r\n北 bei3\r\n\r\n\r\n北 bei4\r\n", "MandarinCustomLexicon: duplicate word '北' on line 5"},
        {"北 bei3\r\r南\r", "MandarinCustomLexicon: line 3 has no tokens: '南'"},
        // A decomposed word is the same word as its composed form.
        {"\u00E9 e2\ne\u0301 e4\n", "MandarinCustomLexicon: duplicate word 'e\u0301' on line 2"},
    };
    // Each row's text is printed with a failure to identify it.
    for (const auto& c : cases) EXPECT_EQ(lexiconFailureOf([&] { Lexicon::parse(c.text); }), c.message) << c.text;
}

// CR LF endings do not leak into the last token: 行 still maps to ㄏㄤ2.
TEST(MandarinCustomLexiconTest, CrLfFileReadsLineByLine) {
    const Lexicon lexicon = Lexicon::parse("# comment first\r\n重庆 chong2 qing4\r\n行 @ㄏㄤ2\r\n");
    EXPECT_EQ(lexicon.count(), 2u);
    EXPECT_EQ(lexicon.entries().at("行"), std::vector<Token>{Token::bopomofo("ㄏㄤ2")});
}

// Tokens are validated one at a time: uppercase and ü pinyin, plus '@' tokens whose characters are
// all in the vocabulary, are accepted.
TEST(MandarinCustomLexiconTest, TokensAreCheckedOneByOne) {
    for (const std::string token : {"zi4", "ZI4", "l\u00FC3", "@ㄋㄧ3", "@十 ,5"}) {
        EXPECT_NO_THROW(Lexicon(TokenTexts{{"w", {token}}})) << token;
    }
    const struct {
        std::string token;
        std::string message;
    } faults[] = {
        {"zi", "MandarinCustomLexicon: 'w' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"zi6", "MandarinCustomLexicon: 'w' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"ng2", "MandarinCustomLexicon: 'w' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        {"", "MandarinCustomLexicon: 'w' has an empty token"},
        {"@", "MandarinCustomLexicon: 'w' has a bare '@' token"},
        {"@abc", "MandarinCustomLexicon: 'w' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        {"@ㄋㄧ6", "MandarinCustomLexicon: 'w' bopomofo token contains char '6' that is not in the v1.1-zh vocab"},
    };
    // The faults cover a missing tone, tone 6, a syllable that parses but cannot be encoded, an
    // empty token, a bare '@', and characters outside the vocabulary.
    for (const auto& c : faults) EXPECT_EQ(lexiconFailureOf([&] { Lexicon(TokenTexts{{"w", {c.token}}}); }), c.message) << c.token;
    EXPECT_EQ(Lexicon(TokenTexts{{"w", {"ZI4", "l\u00FC3"}}}).entries().at("w"),
              (std::vector<Token>{lexiconSyllable("zi", 4), lexiconSyllable("lv", 3)}));
    // The map constructor rejects an empty word and a word with no tokens, just as parsing does.
    EXPECT_EQ(lexiconFailureOf([] { Lexicon(TokenTexts{{"", {"zi4"}}}); }), "MandarinCustomLexicon: empty word");
    EXPECT_EQ(lexiconFailureOf([] { Lexicon(TokenTexts{{"字", {}}}); }), "MandarinCustomLexicon: '字' has no tokens");
}

// longestMatch works over grapheme clusters and returns the match length in clusters along with
// the tokens. At 0 in 北京人, 北京 beats 北. At 1 (京) and at 3 (the end) nothing matches.
TEST(MandarinCustomLexiconTest, LongestMatchPrefersTheLongerKey) {
    const Lexicon lexicon(Lexicon::Entries{{"北", {lexiconSyllable("bei", 3)}}, {"北京", {lexiconSyllable("bei", 3), lexiconSyllable("jing", 1)}}});
    const std::string text = "北京人";
    const auto characters = platform::text::graphemeClusters(text);
    const auto atBei = lexicon.longestMatch(characters, 0);
    ASSERT_TRUE(atBei);
    EXPECT_EQ(atBei->length, 2);
    EXPECT_EQ(atBei->tokens, (std::vector<Token>{lexiconSyllable("bei", 3), lexiconSyllable("jing", 1)}));
    EXPECT_FALSE(lexicon.longestMatch(characters, 1));
    EXPECT_FALSE(lexicon.longestMatch(characters, 3));
    EXPECT_FALSE(Lexicon::empty().longestMatch(characters, 0));

    // A match two characters before the end can only be of length 2 or 1.
    const Lexicon longer(Lexicon::Entries{{"ABC", {lexiconSyllable("a", 1)}}, {"B", {lexiconSyllable("b", 2)}}});
    const std::string letters = "XAB";
    const auto letterCharacters = platform::text::graphemeClusters(letters);
    EXPECT_EQ(longer.maxKeyCharCount(), 3);
    // At index 1 only "AB" remains, so the three-character key ABC cannot match, and nothing else
    // starts with A.
    EXPECT_EQ(longer.longestMatch(letterCharacters, 1), std::nullopt);
    EXPECT_EQ(longer.longestMatch(letterCharacters, 2), (Lexicon::Match{1, {lexiconSyllable("b", 2)}}));

    // Keys match by canonical equivalence.
    const Lexicon accented(Lexicon::Entries{{"\u00E9", {lexiconSyllable("e", 2)}}});
    const std::string decomposed = "e\u0301";
    EXPECT_TRUE(accented.longestMatch(platform::text::graphemeClusters(decomposed), 0));
}

// A word of tens of thousands of characters changes no other match, and still matches itself.
TEST(MandarinCustomLexiconTest, LongWordsLeaveOtherMatchesAlone) {
    // 20000 repeats of two characters make a 40000-character key.
    std::string longWord;
    for (int i = 0; i < 20000; ++i) longWord += "北京";
    const Lexicon lexicon(Lexicon::Entries{{"北", {lexiconSyllable("bei", 3)}},
                                           {"北京", {lexiconSyllable("bei", 3), lexiconSyllable("jing", 1)}},
                                           {longWord, {lexiconSyllable("a", 1)}}});
    EXPECT_EQ(lexicon.maxKeyCharCount(), 40000);
    const struct {
        std::string text;
        size_t start;
        std::optional<int64_t> length;
    } cases[] = {
        {"北京北京人", 0, 2}, {"北京北京人", 2, 2}, {"北京北", 0, 2}, {"北京北", 2, 1},
        {"京北", 0, std::nullopt}, {longWord, 0, 40000}, {longWord + "人", 0, 40000}, {longWord, 1, std::nullopt},
        {longWord, 2, 2},
    };
    for (const auto& c : cases) {
        const auto characters = platform::text::graphemeClusters(c.text);
        // At 1 the text starts with 京, so nothing matches. At 2 only 39998 characters remain, so
        // the long key is out of reach and 北京 gives 2.
        const auto match = lexicon.longestMatch(characters, c.start);
        EXPECT_EQ(match ? std::optional<int64_t>(match->length) : std::nullopt, c.length)
            << c.text.substr(0, 12) << " at " << c.start;
    }
}

// In a merge the argument's tokens win for shared words. The longest key is recomputed as 3 from
// BCD, and the receiver is left unchanged.
TEST(MandarinCustomLexiconTest, MergedTakesTheOtherSidesTokens) {
    const Lexicon mine(Lexicon::Entries{{"A", {lexiconSyllable("a", 1)}}});
    const Lexicon theirs(Lexicon::Entries{{"A", {lexiconSyllable("a", 2)}}, {"BCD", {lexiconSyllable("b", 3)}}});
    const Lexicon merged = mine.merged(theirs);
    EXPECT_EQ(merged.entries(), (Lexicon::Entries{{"A", {lexiconSyllable("a", 2)}}, {"BCD", {lexiconSyllable("b", 3)}}}));
    EXPECT_EQ(merged.maxKeyCharCount(), 3);
    EXPECT_EQ(mine.entries().at("A"), std::vector<Token>{lexiconSyllable("a", 1)});
}

// load handles CR LF endings and skips a leading UTF-8 byte-order mark (EF BB BF), even when it
// comes before a comment line.
TEST(MandarinCustomLexiconTest, LoadReadsAUtf8File) {
    const tessaro::testing::TemporaryHome folder;
    const auto good = folder.temporary() / "lexicon.txt";
    tessaro::testing::writeFileContents(good, "重庆 chong2 qing4\r\n");
    EXPECT_EQ(Lexicon::load(good).count(), 1u);

    // An editor's byte-order mark is not part of the first word, nor does it hide a comment.
    for (const std::string text : {"\xEF\xBB\xBF重庆 chong2 qing4\n", "\xEF\xBB\xBF# mine\n重庆 chong2 qing4\n"}) {
        const auto marked = folder.temporary() / "marked.txt";
        tessaro::testing::writeFileContents(marked, text);
        const Lexicon lexicon = Lexicon::load(marked);
        EXPECT_EQ(lexicon.entries(), Lexicon::parse("重庆 chong2 qing4\n").entries());
        const std::string word = "重庆";
        EXPECT_EQ(lexicon.longestMatch(platform::text::graphemeClusters(word), 0)->length, 2);
    }

    const auto latin1 = folder.temporary() / "latin1.txt";
    // The byte 0xE9 alone is Latin-1 é and invalid UTF-8, so loading fails with the file's path.
    tessaro::testing::writeFileContents(latin1, "caf\xE9 e2\n");
    EXPECT_EQ(lexiconFailureOf([&] { Lexicon::load(latin1); }),
              "MandarinCustomLexicon: file is not valid UTF-8 at " + latin1.string());

    // A missing file fails from the platform layer, not as a lexicon error.
    EXPECT_THROW(Lexicon::load(folder.temporary() / "missing.txt"), platform::foundation::PlatformException);
}

}  // namespace
}  // namespace tessaro
