/*
 * Checks how the SSML processor rewrites text. sub becomes its alias and say-as becomes its spoken
 * reading. phoneme keeps its content and adds a phonetic override that names the word's index. Any
 * other or incomplete markup stays as written. Further tests cover very long inputs, how a ph
 * value is split into tokens, that markup-free text runs no regular expression, the byte positions
 * processLocated reports, and how the tag parser lists elements with their attributes and ranges.
 */
#include "speech/TTS/SSML/SSMLProcessor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/RegularExpression.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/tts/DescribedOverrides.h"
#include "speech/TTS/SSML/SSMLTagParser.h"

namespace tessaro {
namespace {

using testing::describedOverrides;

// One input together with the text it must become and its overrides, each written as word index,
// ph value and word.
struct ProcessingCase {
    const char* name;
    std::string input;
    std::string text;
    std::vector<std::string> overrides;
};

void expectProcessed(const ProcessingCase& c) {
    const auto result = SSMLProcessor::process(c.input);
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(describedOverrides(result.phoneticOverrides), c.overrides) << c.name;
}

TEST(SSMLProcessor, AppliesTheSubset) {
    // Word indices count the words before each element in the output text. A two-word alias puts
    // the next phoneme at index 2, punctuation adds none, and content joined to a word shares that
    // word's index. Overrides list the later element first. The override's word is the content
    // trimmed of blanks, while the text keeps the blanks.
    const ProcessingCase cases[] = {
        {"no markup", "Hello world", "Hello world", {}},
        {"names are case-insensitive", "<SUB ALIAS='World Wide Web'>WWW</SUB>", "World Wide Web", {}},
        {"phoneme without ph", "<phoneme alphabet=\"ipa\">tomato</phoneme>", "<phoneme alphabet=\"ipa\">tomato</phoneme>", {}},
        {"sub without alias", "<sub>x</sub> <sub title='a'>y</sub>", "<sub>x</sub> <sub title='a'>y</sub>", {}},
        {"unknown say-as kind", "<say-as interpret-as=\"color\">abc</say-as>", "abc", {}},
        {"say-as reading", "<say-as interpret-as='cardinal'>42</say-as> apples", "forty-two apples", {}},
        {"say-as with a format", "On <say-as interpret-as=\"date\" format=\"dmy\">25.12.2023</say-as>.",
         "On twenty-fifth December twenty twenty-three.", {}},
        {"other markup kept", "<speak>Hi<break time=\"1s\"/></speak>", "<speak>Hi<break time=\"1s\"/></speak>", {}},
        {"markup inside content", "<sub alias='a'><b>x</b></sub>", "<sub alias='a'><b>x</b></sub>", {}},
        {"mismatched quotes", "<sub alias=\"Web'>W</sub>", "Web", {}},
        {"word indices 0 and 2", "<phoneme ph=\"a\">x</phoneme> and <phoneme ph=\"b\">y</phoneme>", "x and y",
         {"0 a x", "2 b y"}},
        {"after a two-word alias", "<sub alias=\"World Wide\">WW</sub> <phoneme ph=\"w\">web</phoneme>",
         "World Wide web", {"2 w web"}},
        {"curly apostrophe keeps one word", "Don\xE2\x80\x99t <phoneme ph=\"s\">stop</phoneme>",
         "Don\xE2\x80\x99t stop", {"1 s stop"}},
        {"after a word", "Say <phoneme ph=\"x\">tomato</phoneme>", "Say tomato", {"1 x tomato"}},
        {"joined to a word", "Say<phoneme ph=\"x\">tomato</phoneme>", "Saytomato", {"0 x tomato"}},
        {"emoji and # are word characters", "\xF0\x9F\x98\x80 # <phoneme ph=\"x\">y</phoneme>",
         "\xF0\x9F\x98\x80 # y", {"2 x y"}},
        {"punctuation is not", "- ... <phoneme ph=\"x\">y</phoneme>", "- ... y", {"0 x y"}},
        {"one word, later element first", "<phoneme ph=\"a\">x</phoneme><phoneme ph=\"b\">y</phoneme>", "xy",
         {"0 b y", "0 a x"}},
        {"content trimmed for the word", "<phoneme ph=\"a\"> x\t</phoneme>", " x\t", {"0 a x"}},
    };
    for (const auto& c : cases) expectProcessed(c);
}

// Runs of blanks, digits and unclosed openings at sizes where a search that keeps a state for
// every character used up its stack, or one that restarts at every opening took seconds.
TEST(SSMLProcessor, LongRunsAreReadWhole) {
    const std::string blanks(500000, ' ');
    const std::string digits(1000000, '1');
    // Elements with no closing tag stay in the text as written, yet a complete sub after 8000
    // unclosed openings is still replaced.
    const ProcessingCase cases[] = {
        {"blanks after the name", "<phoneme" + blanks + "ph='a'>x</phoneme>", "x", {"0 a x"}},
        {"blanks in an attribute", "<phoneme ph" + blanks + "=" + blanks + "'a'>x</phoneme>", "x", {"0 a x"}},
        {"blanks and no closing", "<phoneme" + blanks + "ph='a'>x", "<phoneme" + blanks + "ph='a'>x", {}},
        {"unclosed openings", testing::repeatedText("<phoneme ", 8000) + "<sub alias='a'>b</sub>",
         testing::repeatedText("<phoneme ", 8000) + "a", {}},
        {"digits in a date", "<say-as interpret-as='date'>" + digits + "</say-as>", digits, {}},
        {"digits before a duration", "<say-as interpret-as='time'>" + digits.substr(900000) + " 2'</say-as>",
         "two minutes", {}},
    };
    for (const auto& c : cases) expectProcessed(c);
}

TEST(SSMLProcessor, PhonemeTokensAndScalarTokens) {
    // Tokens split the ph value at spaces only, so a tab stays inside a token and a value of only
    // blanks gives one empty token. scalarTokens hold one entry per Unicode scalar, blanks
    // included.
    const struct {
        std::string ph;
        std::vector<std::string> tokens;
        std::vector<std::string> scalarTokens;
    } cases[] = {
        {"t \xC9\x99 m \xC9\x91 t o\xCA\x8A", {"t", "\xC9\x99", "m", "\xC9\x91", "t", "o\xCA\x8A"},
         {"t", " ", "\xC9\x99", " ", "m", " ", "\xC9\x91", " ", "t", " ", "o", "\xCA\x8A"}},
        {" a  b ", {"a", "b"}, {" ", "a", " ", " ", "b", " "}},
        {"t\xC9\x99\tm", {"t\xC9\x99\tm"}, {"t", "\xC9\x99", "\t", "m"}},
        {"  ", {""}, {" ", " "}},
    };
    for (const auto& c : cases) {
        const auto result = SSMLProcessor::process("<phoneme ph='" + c.ph + "'>tomato</phoneme>");
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.ph;
        const auto& o = result.phoneticOverrides[0];
        EXPECT_EQ(o.tokens, c.tokens) << c.ph;
        EXPECT_EQ(o.scalarTokens, c.scalarTokens) << c.ph;
        // raw keeps ph exactly as written, outer blanks included, and the word is the element's
        // content.
        EXPECT_EQ(o.raw, c.ph);
        EXPECT_EQ(o.word, "tomato");
    }
}

TEST(SSMLProcessor, TextWithoutMarkupRunsNoPattern) {
    // The input holds '>', '&' and quotes but no element. The per-thread search counter must not
    // move, so such text reaches no regular expression.
    const uint64_t before = platform::text::RegularExpression::searchesOnThisThread();
    EXPECT_EQ(SSMLProcessor::process("Hello world, 5 > 3 & \"quoted\"").text, "Hello world, 5 > 3 & \"quoted\"");
    EXPECT_EQ(platform::text::RegularExpression::searchesOnThisThread(), before);
}

TEST(SSMLProcessor, PositionsFollowTheOverrides) {
    const std::string input = "<sub alias='two words'>x</sub> <phoneme ph='a'>p</phoneme> <phoneme ph='b'>q</phoneme>";
    const auto located = SSMLProcessor::processLocated(input);
    EXPECT_EQ(located.result.text, "two words p q");
    // Positions are byte offsets into the output text. "two words " takes 10 bytes, so p starts at
    // 10, and q starts at 12 after "p ".
    EXPECT_EQ(located.positions, (std::vector<size_t>{10, 12}));
    // processLocated must give the same result as process, with the positions as an extra.
    EXPECT_EQ(located.result, SSMLProcessor::process(input));
}

TEST(SSMLTagParser, ElementsLastToFirstWithAttributes) {
    const std::string elements[] = {
        "<phoneme ph=\"a\">x</phoneme>",
        "<SAY-AS INTERPRET-AS='date' FORMAT='dmy'>1.2.2003</SAY-AS>",
        "<sub alias='b'>y</sub>",
        "<phoneme alphabet='x-sampa' ph='c'>z</phoneme>",
    };
    const std::string text = elements[0] + " " + elements[1] + " " + elements[2] + " " + elements[3];
    const auto rangeOf = [&](const std::string& element) {
        const size_t begin = text.find(element);
        return platform::text::Utf8Range{begin, begin + element.size()};
    };
    using Tag = SSMLParsedTag;
    // Parsed tags come with the last element first, each with the byte range of the whole element.
    // A phoneme with no alphabet attribute is given ipa, and upper-case names and attributes read
    // like lower case.
    const std::vector<Tag> expected{
        {Tag::Phoneme{"x-sampa", "c", "z"}, rangeOf(elements[3])},
        {Tag::Sub{"b", "y"}, rangeOf(elements[2])},
        {Tag::SayAs{"date", "dmy", "1.2.2003"}, rangeOf(elements[1])},
        {Tag::Phoneme{"ipa", "a", "x"}, rangeOf(elements[0])},
    };
    EXPECT_TRUE(SSMLTagParser::parse(text) == expected);
    // A say-as without interpret-as and a sub without alias yield no tag at all.
    EXPECT_TRUE(SSMLTagParser::parse("<say-as format='dmy'>1</say-as><sub>2</sub>").empty());
}

}  // namespace
}  // namespace tessaro
