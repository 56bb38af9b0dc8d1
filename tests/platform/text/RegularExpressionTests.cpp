/*
 * Exercises RegularExpression: compiled with options, it finds every non-overlapping match with
 * capture-group byte ranges, gives the first match, substitutes templates and escapes literals.
 * Ranges are byte offsets into the caller's UTF-8 text, whether the text is passed directly or
 * prepared once as SearchableText for several expressions. Further tests cover the backtracking
 * limit, the error a bad pattern raises, concurrent use of one compiled expression and a
 * per-thread search counter.
 */
#include "platform/text/RegularExpression.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"

namespace platform::text {
namespace {

// Every match as its group texts; a group that took no part shows as "<none>".
std::vector<std::vector<std::string>> matchTexts(const RegularExpression& expression, std::string_view text) {
    std::vector<std::vector<std::string>> found;
    for (const auto& match : expression.matches(text)) {
        std::vector<std::string> groups;
        // Group 0 is the whole match, so the loop runs up to and including groupCount; an absent
        // range marks a group that took no part.
        for (size_t group = 0; group <= match.groupCount(); ++group)
            groups.push_back(match.range(group) ? std::string(match.text(text, group)) : "<none>");
        found.push_back(groups);
    }
    return found;
}

TEST(RegularExpression, MatchesFollowTheEngineSemantics) {
    using Groups = std::vector<std::vector<std::string>>;
    const struct {
        const char* name;
        std::string pattern;
        bool caseInsensitive;
        std::string text;
        Groups expected;
    } cases[] = {
        {"every match, not overlapping", "aa", false, "aaaaa", {{"aa"}, {"aa"}}},
        {"case-sensitive by default", "sub", false, "SUB sub", {{"sub"}}},
        {"case-insensitive option", "sub", true, "SUB Sub", {{"SUB"}, {"Sub"}}},
        {"capture groups", "(\\d+)-(\\d+)", false, "5-10 and 7-8", {{"5-10", "5", "10"}, {"7-8", "7", "8"}}},
        {"group that took no part", "(a)|(b)", false, "b", {{"b", "<none>", "b"}}},
        {"lookahead", "\\d+(?=px)", false, "10px 20em 30px", {{"10"}, {"30"}}},
        {"lazy quantifier", "<(.+?)>", false, "<a><b>", {{"<a>", "a"}, {"<b>", "b"}}},
        {"word boundary", "\\bin\\b", false, "in bin in.", {{"in"}, {"in"}}},
        {"unicode digits", "\\d+", false, "x\xD9\xA5\xD9\xA6y", {{"\xD9\xA5\xD9\xA6"}}},
        {"full-width digits", "\\d{2}", false, "\uFF11\uFF12", {{"\uFF11\uFF12"}}},
        {"hanzi are word characters", "\\d\\b", false, "5\u65E5 6 7\u3002", {{"6"}, {"7"}}},
        {"combining marks are word characters", "e\\b", false, "e\u0301 e", {{"e"}}},
        {"end of text", "\\d$", false, "1 2", {{"2"}}},
        {"no match", "z", false, "abc", {}},
        {"empty text", "a*", false, "", {{""}}},
    };
    // In the first row "aaaaa" yields two matches because each search resumes after the previous
    // match, and the empty-text row still yields one empty match for a*.
    for (const auto& c : cases) {
        const RegularExpression expression(c.pattern, {.caseInsensitive = c.caseInsensitive});
        EXPECT_EQ(matchTexts(expression, c.text), c.expected) << c.name;
    }
}

TEST(RegularExpression, RangesAreByteOffsetsIntoTheCallersText) {
    // "é" and "€" take two and three bytes; "😀" four.
    const std::string text = "\xC3\xA9 \xE2\x82\xAC" "5 \xF0\x9F\x98\x80x7";
    const RegularExpression expression("(\\p{Sc})?(\\d)");
    const auto found = expression.matches(text);
    ASSERT_EQ(found.size(), 2u);
    // Traced bytes: é 0–1, space 2, € 3–5, "5" at 6, space 7, the emoji 8–11, "x" 12, "7" 13; so
    // the first match spans 3 to 7, with group 1 on the currency sign.
    EXPECT_EQ(found[0].range(), (Utf8Range{3, 7}));
    EXPECT_EQ(found[0].range(1), (Utf8Range{3, 6}));
    EXPECT_EQ(found[1].range(), (Utf8Range{13, 14}));
    // The second match covers only the 7, because the x before it is no currency symbol, so the
    // optional group 1 is absent.
    EXPECT_FALSE(found[1].range(1).has_value());
    EXPECT_EQ(expression.firstMatch(text)->range(), (Utf8Range{3, 7}));
    EXPECT_FALSE(expression.firstMatch("none").has_value());

    // A text prepared once serves several expressions with the same ranges.
    const SearchableText prepared(text);
    const auto again = expression.matches(prepared);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].range(), (Utf8Range{13, 14}));
    const auto pictograph = RegularExpression("\\p{Extended_Pictographic}x").matches(prepared);
    ASSERT_EQ(pictograph.size(), 1u);
    // The match spans the four emoji bytes plus the x, at the same offsets as when the raw string
    // is searched.
    EXPECT_EQ(pictograph[0].range(), (Utf8Range{8, 13}));
    // A malformed byte reads as one U+FFFD and keeps later offsets right.
    EXPECT_EQ(RegularExpression("\\d").firstMatch("a\xFF" "b7")->range(), (Utf8Range{3, 4}));
}

TEST(RegularExpression, TemplatesAndQuotedLiterals) {
    const struct {
        std::string pattern, text, replacementTemplate, expected;
    } cases[] = {
        {"(\\d+)-(\\d+)", "5-10 items, 1-2", "$1 to $2", "5 to 10 items, 1 to 2"},
        {"(\\w+)", "ab", "[$0]", "[ab]"},
        {"(a)", "a", "$12", "a2"},                  // no group 12: group 1, then "2"
        {"(a)", "a", "\\$1 costs $", "$1 costs $"},
        {"(a)|(b)", "b", "<$1>", "<>"},
        {"x", "axbx", "", "ab"},
        {"(\\d+)", "7", "$1\\", "7\\"},
    };
    // The rows show that "\$" is a literal dollar, a lone trailing $ or backslash stays literal, a
    // group that took no part inserts nothing, and an empty template deletes each match.
    for (const auto& c : cases)
        EXPECT_EQ(RegularExpression(c.pattern).replacingMatches(c.text, c.replacementTemplate), c.expected)
            << c.pattern << " / " << c.replacementTemplate;

    // Quoted text means itself, as a pattern and as a template.
    for (const std::string literal : {"fl oz", "e.g.", "a+b*(c)?[d]{2}^$|\\/#-", "\xC2\xB0" "C"}) {
        // escapedPattern makes every metacharacter literal, so each literal is found exactly
        // twice; escapedTemplate makes "$1\" go in verbatim instead of as a group reference.
        const RegularExpression quoted(RegularExpression::escapedPattern(literal));
        const std::string text = "x" + literal + "y" + literal;
        EXPECT_EQ(matchTexts(quoted, text), (std::vector<std::vector<std::string>>{{literal}, {literal}})) << literal;
        EXPECT_EQ(quoted.replacingMatches(text, RegularExpression::escapedTemplate("$1\\")), "x$1\\y$1\\");
    }
}

// The backtracking limit holds for a repeated class escape; a repeated set is stepped through
// without a state per character, whatever the length of the run.
TEST(RegularExpression, ARepeatedSetRunsAnyLength) {
    // The text is "a", a million spaces, "c", a million sevens, then "c"; no pattern ending in b
    // can match, so a failed search must step over a whole run.
    const std::string text = "a" + std::string(1000000, ' ') + "c" + std::string(1000000, '7') + "c";
    // Repeating a class escape over such a run exceeds the backtracking limit and throws, while
    // the bracketed sets below fail quietly or find their one match.
    EXPECT_THROW(RegularExpression("a\\s*b").matches(text), std::runtime_error);
    EXPECT_THROW(RegularExpression("c\\d+b").matches(text), std::runtime_error);
    EXPECT_TRUE(RegularExpression("a[\\s]*b").matches(text).empty());
    EXPECT_TRUE(RegularExpression("c[\\d]+b").matches(text).empty());
    EXPECT_EQ(RegularExpression("a[\\s]*c").matches(text).size(), 1u);
    EXPECT_EQ(RegularExpression("c[\\d]+c").matches(text).size(), 1u);
}

TEST(RegularExpression, ABadPatternIsAFormattingError) {
    try {
        RegularExpression("(unclosed");
        FAIL() << "compiled";
    } catch (const foundation::PlatformException& error) {
        // A pattern that fails to compile surfaces as a PlatformException carrying this code and a
        // message that quotes the pattern.
        EXPECT_EQ(error.error().code, 2048);
        EXPECT_STREQ(error.what(), "The value \xE2\x80\x9C(unclosed\xE2\x80\x9D is invalid.");
    }
}

TEST(RegularExpression, OneCompiledPatternServesManyThreads) {
    const RegularExpression expression("(\\d+)\\.(\\d+)");
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            std::string text;
            for (int i = 0; i < 200; ++i) text += std::to_string(t) + "." + std::to_string(i) + " ";
            // Each thread builds its own text of "t.i " for i from 0 to 199, and keeping only
            // group 2 leaves "i ", so every result must be the same "0 1 … 199 ".
            results[t] = expression.replacingMatches(text, "$2");
        });
    }
    for (auto& thread : threads) thread.join();
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + " ";
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(RegularExpression, SearchesAreCountedPerThread) {
    const RegularExpression expression("a");
    // The counter is read as a difference so earlier searches on this thread don't matter; each of
    // the three calls counts once, whether it finds two matches, one or none.
    const uint64_t before = RegularExpression::searchesOnThisThread();
    expression.matches("aa");
    expression.firstMatch("b");
    expression.replacingMatches("a", "b");
    EXPECT_EQ(RegularExpression::searchesOnThisThread() - before, 3u);
}

}  // namespace
}  // namespace platform::text
