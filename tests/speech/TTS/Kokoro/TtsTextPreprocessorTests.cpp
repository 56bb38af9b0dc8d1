/*
 * Tests TtsTextPreprocessor::preprocessDetailed, which rewrites text into readable words and
 * returns that text together with phonetic overrides tied to word indices in it. The rewrites
 * include SSML elements, link-style aliases, numbers, currencies, times, units, abbreviations and
 * phonetic spans. Most cases are tables of NormalizationCase run through expectNormalized, which
 * compares the text and the overrides; the overrides are rendered by describedOverrides as the
 * word index, the phonemes, then the word. Other tests push each construct to its length bounds
 * and to very long runs, pass a glued span through KokoroChunker, and check that calls from
 * several threads return equal results.
 */
#include "speech/TTS/Kokoro/TtsTextPreprocessor.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Kokoro/KokoroChunker.h"
#include "tests/support/RepeatedText.h"
#include "tests/support/tts/ChunkerLexicon.h"
#include "tests/support/tts/DescribedOverrides.h"

namespace tessaro {
namespace {

using testing::describedOverrides;
using testing::repeatedText;

// pass names the rewrite under test and is printed only when a check fails. overrides holds the
// expected described overrides, in order.
struct NormalizationCase {
    const char* pass;
    std::string input;
    std::string text;
    std::vector<std::string> overrides;
};

// The overrides are compared even when none are expected, so a rewrite that produces a stray
// override also fails.
void expectNormalized(const NormalizationCase& c) {
    const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
    EXPECT_EQ(result.text, c.text) << c.pass << ": " << c.input;
    EXPECT_EQ(describedOverrides(result.phoneticOverrides), c.overrides) << c.pass << ": " << c.input;
}

TEST(TtsTextPreprocessor, ReadingsPassByPass) {
    // The expected strings record the current readings exactly, including "in" after a number read
    // as a unit and times past twelve kept with their colon. An amount with too many digits is
    // left as written. Span indices count words of the rewritten text: in "[New York](...) is
    // [big](...)", New=0, York=1, is=2, big=3. In "[](/x/) and [a[b](/x/)" the empty bracket is
    // not a span, so "[](/x/)"=0, "and"=1 and "[ab"=2 carries the override.
    const NormalizationCase cases[] = {
        {"nothing to do", "", "", {}},
        {"nothing to do", "Hello there, friend! (Really?)", "Hello there, friend! (Really?)", {}},
        {"quotes", "\xE2\x80\x98quoted\xE2\x80\x99 \xE2\x80\x9Ctext\xE2\x80\x9D", "'quoted' \"text\"", {}},
        {"ssml", "<sub alias='World Wide Web'>WWW</sub> <say-as interpret-as='ordinal'>3</say-as>",
         "World Wide Web third", {}},
        {"ssml after quotes", "<sub alias=\xE2\x80\x9Cthe web\xE2\x80\x9D>WWW</sub>", "the web", {}},
        {"thousands", "1,000 people", "one thousand people", {}},
        {"thousands", "red, green, blue", "red, green, blue", {}},
        {"thousands", "1,234,567", "one million two hundred thirty-four thousand five hundred sixty-seven", {}},
        {"ranges", "5-10 items", "five to ten items", {}},
        {"ranges", "$5-$10", "five dollars to ten dollars", {}},
        {"ranges", "555-1234", "five hundred fifty-five to one thousand two hundred thirty-four", {}},
        {"currencies", "It costs $5.", "It costs five dollars.", {}},
        {"currencies", "$1.50", "one dollar and fifty cents", {}},
        {"currencies", "$2.50", "two dollars and fifty cents", {}},
        {"currencies", "\xC2\xA3" "2.50", "two pounds and fifty pence", {}},
        {"currencies", "\xE2\x82\xAC" "1.01", "one euro and one cent", {}},
        {"currencies", "\xC2\xA3" "1.01", "one pound and one pence", {}},
        {"currencies", "$1.05", "one dollar and five cents", {}},
        {"currencies", "$0.00", "zero dollars", {}},
        {"currencies", "$1", "one dollar", {}},
        {"currencies", "$99999999999999999999", "$99999999999999999999", {}},
        {"times", "Meet at 3:05", "Meet at three oh five", {}},
        {"times", "at 12:00", "at twelve o'clock", {}},
        {"times", "10:30", "ten thirty", {}},
        {"times", "13:45", "thirteen:forty-five", {}},
        {"times", "09:05", "nine:five", {}},
        {"decimals", "pi is 3.14 here", "pi is three point one four here", {}},
        {"decimals", "x.5", "x point five", {}},
        {"decimals", "3.14 m", "three point one four meters", {}},
        {"decimals", "1.5kg", "one point five kilograms", {}},
        {"units", "5kg", "five kilograms", {}},
        {"units", "1 kg", "one kilogram", {}},
        {"units", "2 fl oz", "two fluid ounces", {}},
        {"units", "20\xC2\xB0" "C", "twenty degrees Celsius", {}},
        {"units", "1 \xC2\xB0" "F", "one degrees Fahrenheit", {}},
        {"units", "2 lbs", "two pounds", {}},
        {"units", "5 in the box", "five inches the box", {}},
        {"units", "I have one in mind", "I have one inch mind", {}},
        {"units", "the 1990s", "the one thousand nine hundred ninety seconds", {}},
        {"units", "10 min and 2 hr", "ten minutes and two hours", {}},
        {"units", "2 tbsp, 3 gal, 4 qt", "two tablespoons, three gallons, four quarts", {}},
        {"units", "One in", "One inches", {}},
        {"units", "2 cups", "two cups", {}},
        {"abbreviations", "Dr. Smith vs. Jones", "Doctor Smith versus Jones", {}},
        {"abbreviations", "Cats vs. dogs", "Cats versus dogs", {}},
        {"abbreviations", "Cats vs dogs", "Cats versus dogs", {}},
        {"abbreviations", "apples, pears, etc.", "apples, pears, etcetera", {}},
        {"abbreviations", "e.g. this, i.e. that", "for example this, that is that", {}},
        {"abbreviations", "MRS. Brown met Mr. Green at St. Ives with Prof. Plum",
         "Missus Brown met Mister Green at Saint Ives with Professor Plum", {}},
        {"aliases", "[ASAP](as soon as possible)", "as soon as possible", {}},
        {"aliases", "[ASAP]( soon )!", "soon!", {}},
        {"aliases", "[word](/ /)", "[word](/ /)", {}},
        {"aliases", "[word](/x/", "[word](/x/", {}},
        {"whole numbers", "I have 42 apples", "I have forty-two apples", {}},
        {"phonetic spans", "Say [tomato](/t\xC9\x99m\xCB\x88" "e\xC9\xAAto\xCA\x8A/) twice", "Say tomato twice",
         {"1 t\xC9\x99m\xCB\x88" "e\xC9\xAAto\xCA\x8A tomato"}},
        // A span written into a word is part of that word, as the chunker counts words.
        {"phonetic spans", "hello[world](/w\xC9\x9C\xCB\x90ld/)", "helloworld", {"0 w\xC9\x9C\xCB\x90ld world"}},
        {"phonetic spans", "hello[world](/x/) again", "helloworld again", {"0 x world"}},
        {"phonetic spans", "[world](/x/)ly and [b](/y/)", "worldly and b", {"0 x world", "2 y b"}},
        {"phonetic spans", "hello[-world](/x/) again", "hello-world again", {"1 x -world"}},
        {"phonetic spans", "hello[...](/x/) again", "hello... again", {"1 x ..."}},
        {"phonetic spans", "[New York](/ nu j\xC9\x94rk /) is [big](/b\xC9\xAA\xC9\xA1/)", "New York is big",
         {"0 nu j\xC9\x94rk New York", "3 b\xC9\xAA\xC9\xA1 big"}},
        {"phonetic spans", "[ cafe\xCC\x81 ](/kafe/)", "caf\xC3\xA9", {"0 kafe caf\xC3\xA9"}},
        {"phonetic spans", "[](/x/) and [a[b](/x/)", "[](/x/) and [ab", {"2 x b"}},
        // Mends: cents of one digit, decimal amounts, scale words, decimals before punctuation.
        {"currency mend", "$1.5", "one dollar and fifty cents", {}},
        {"currency mend", "$1.999", "one point nine nine nine dollars", {}},
        {"currency mend", "$5 million", "five million dollars", {}},
        {"currency mend", "$1 million", "one million dollars", {}},
        {"currency mend", "$3.5 billion", "three point five billion dollars", {}},
        {"currency mend", "\xC2\xA3" "2 hundred thousand", "two hundred thousand pounds", {}},
        // An amount takes the longest run of scale words that a word boundary ends; without one,
        // the number alone, and without one after it either, the whole digits or nothing.
        {"currency mend", "$2 hundred thousands", "two hundred dollars thousands", {}},
        {"currency mend", "$5 millionx and $5x", "five dollars millionx and $5x", {}},
        {"currency mend", "$1.5x and $1.5 millionx", "one dollar point five x and one dollar and fifty cents millionx",
         {}},
        {"decimal mend", "It is 3.14.", "It is three point one four.", {}},
        {"decimal mend", "3.5, 2.5; 1.5: 0.5! x.5?", "three point five, two point five; one point five: zero point five! x point five?", {}},
        {"decimal mend", "v3.14.15", "v3.fourteen point one five", {}},
        // Mends: a point between digits reads "point" whatever follows; "%" after a number is spoken.
        {"decimal mend", "It was 1.5%", "It was one point five percent", {}},
        {"decimal mend", "(pi is 3.14)", "(pi is three point one four)", {}},
        {"decimal mend", "\"it is 2.5\"", "\"it is two point five\"", {}},
        {"decimal mend", "3.14...", "three point one four...", {}},
        {"decimal mend", "1.2.3", "one point two point three", {}},
        {"decimal mend", "ext.123)", "ext.one hundred twenty-three)", {}},
        // Mends: a unit glued to a decimal is read as after a whole number; a point that starts
        // a number reads "point"; a number and a blank before "%", or digits after it, are read.
        {"decimal before a unit", "It is 21.5\xC2\xB0" "C today.", "It is twenty-one point five degrees Celsius today.",
         {}},
        {"decimal before a unit", "0.5\xC2\xB0" "F, 1.0\xC2\xB0" "K",
         "zero point five degrees Fahrenheit, one point zero degrees Kelvin", {}},
        // Only a unit the count of digits would take: written in its case, and a word of its own.
        {"decimal before a unit", "21.5\xC2\xB0" "c, 21.5\xC2\xB0" "Celsius",
         "twenty-one point five\xC2\xB0" "c, twenty-one point five\xC2\xB0" "Celsius", {}},
        {"point first", ".5", "point five", {}},
        {"point first", "a .5 b, -.5 kg; .5\xC2\xB0" "C",
         "a point five b, -point five kilograms; point five degrees Celsius", {}},
        {"point first", "Wait...5 for $.50", "Wait...five for $.fifty", {}},
        {"percent", "100%", "one hundred percent", {}},
        {"percent", "10-20% off", "ten to twenty percent off", {}},
        {"percent", "5%off", "five percent off", {}},
        {"percent", "15%68", "fifteen percent sixty-eight", {}},
        {"percent", "50 % and %5", "fifty percent and %five", {}},
        {"percent", "50\xC2\xA0%, 50  %", "fifty percent, fifty  %", {}},
        {"plural of foot", "3 ft", "three feet", {}},
        {"plural of foot", "1 ft", "one foot", {}},
    };
    // Each case runs independently through the preprocessor.
    for (const auto& c : cases) expectNormalized(c);
}

TEST(TtsTextPreprocessor, OverridesPointAtTheirWordsInTheNormalizedText) {
    const NormalizationCase cases[] = {
        {"after currency", "I paid $5 for <phoneme ph=\"t\">tomato</phoneme>", "I paid five dollars for tomato",
         {"5 t tomato"}},
        {"after a range", "Pages 5-10 <phoneme ph=\"h\">here</phoneme>", "Pages five to ten here", {"4 h here"}},
        {"after a unit", "5kg <phoneme ph=\"f\">flour</phoneme>", "five kilograms flour", {"2 f flour"}},
        {"after an alias", "[ASAP](as soon as possible) <phoneme ph=\"p\">please</phoneme>",
         "as soon as possible please", {"4 p please"}},
        {"after a decimal", "3.14 <phoneme ph=\"p\">pi</phoneme>", "three point one four pi", {"4 p pi"}},
        {"after a phonetic span", "[New York](/nu j\xC9\x94rk/) <phoneme ph=\"c\">city</phoneme>", "New York city",
         {"0 nu j\xC9\x94rk New York", "2 c city"}},
        {"before the rewrites", "<phoneme ph=\"b\">Buy</phoneme> 5 kg", "Buy five kilograms", {"0 b Buy"}},
        {"the rewritten count itself", "<phoneme ph=\"f\">5</phoneme> kg", "five kilograms", {"0 f 5"}},
        {"inside a rewritten amount", "$5 <phoneme ph=\"m\">million</phoneme> now", "five million dollars now",
         {"1 m million"}},
        // Merging: by word index, the SSML override first of two for one word.
        {"same word", "[<phoneme ph=\"s\">word</phoneme>](/m/)", "word", {"0 s word", "0 m word"}},
        {"interleaved", "[a](/p/) <phoneme ph=\"q\">b</phoneme> [c](/r/) <phoneme ph=\"s\">d</phoneme>", "a b c d",
         {"0 p a", "1 q b", "2 r c", "3 s d"}},
    };
    for (const auto& c : cases) expectNormalized(c);
}

// Where the rewriting expressions meet their edge: brackets and aliases at their length bounds (in
// scalars, of one to four bytes), white space of every kind between number words and before
// units, and markup that is nearly an element.
TEST(TtsTextPreprocessor, ConstructsAtTheirBounds) {
    // The bracket text may hold 256 scalars and the alias 512, counted in scalars rather than
    // bytes. This is why 256 copies of the four-byte emoji and 512 two-byte scalars are still
    // accepted.
    const std::string a256 = repeatedText("a", 256);
    const std::string b512 = repeatedText("b", 512);
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Blanks around an alias are trimmed and do not count toward its length: "  b512  " is
    // accepted and read as b512. With b512.substr(1) plus " c", the alias has 511 + 2 = 513
    // scalars and is refused. Number words join a unit across any blank, including a tab, a
    // newline or a no-break space, but not across a comma or a combining mark. Markup needs a name
    // followed by one blank and attributes, and a closer with no blank.
    const NormalizationCase cases[] = {
        {"alias text of 256", "[" + a256 + "](b)", "b", {}},
        {"alias text of 257", "[" + a256 + "a](b)", "[" + a256 + "a](b)", {}},
        {"alias text of 256 emoji", "[" + repeatedText(emoji, 256) + "](b)", "b", {}},
        {"alias of 512", "[x](  " + b512 + "  )", b512, {}},
        {"alias of 513", "[x](" + b512 + "b)", "[x](" + b512 + "b)", {}},
        {"alias of 512 with a blank inside", "[x](" + b512.substr(1) + " c)", "[x](" + b512.substr(1) + " c)", {}},
        {"alias of 512 two-byte scalars", "[x](" + repeatedText("\xC3\xA9", 512) + ")", repeatedText("\xC3\xA9", 512),
         {}},
        {"alias of 513 two-byte scalars", "[x](" + repeatedText("\xC3\xA9", 513) + ")",
         "[x](" + repeatedText("\xC3\xA9", 513) + ")", {}},
        {"alias of 513 emoji", "[x](" + repeatedText(emoji, 513) + ")", "[x](" + repeatedText(emoji, 513) + ")", {}},
        {"alias of blanks only", "[x](  )y", "y", {}},
        {"alias of ideographic spaces", "[x](\xE3\x80\x80y\xE3\x80\x80)", "y", {}},
        {"empty alias", "[x]()", "[x]()", {}},
        {"alias that ends at the first closer", "[x](a)b)", "ab)", {}},
        {"nested opening", "[[x](y)", "[y", {}},
        {"aliases in turn", "[a](b) and [c]( d ) and [e](/f/) [g](h", "b and d and e [g](h", {"4 f e"}},
        {"many openings, one closer", repeatedText("[x](", 200) + ")", repeatedText("[x](", 199), {}},
        {"number words across blanks of any kind", "one\tkg, one\xC2\xA0kg, one  \n two kg",
         "one kilogram, one kilogram, one  \n two kilograms", {}},
        {"number words joined otherwise", "seven teen kg, sixty-one kg, one, two kg",
         "seven teen kg, sixty-one kilogram, one, two kilograms", {}},
        // Any case; but only "one" as written is singular.
        {"number words in any case", "Seventeen Sec and ONE KG", "Seventeen seconds and ONE kilograms", {}},
        {"number word with a mark", "one\xCC\x81 kg", "one\xCC\x81 kg", {}},
        {"number words, then units", "one kg two hundred fl oz", "one kilogram two hundred fluid ounces", {}},
        {"a blank and a mark before a unit", "one \xCC\x81kg", "one \xCC\x81kg", {}},
        {"a range starts at a sign or a run", "5$10-20 and 12a-3", "5ten dollars to twenty and 12a-three", {}},
        {"elements in turn", "<phoneme ph='a' <phoneme ph='b'>x</phoneme> <PHONEME\tph='c'>y</PhOnEmE>", "x y",
         {"0 a x", "1 c y"}},
        {"two blanks and no attributes", "<phoneme  >x</phoneme>", "<phoneme  >x</phoneme>", {}},
        {"one blank and no attributes", "<sub >x</sub> <sub\nalias='y'>z</sub>", "<sub >x</sub> y", {}},
        {"a closer with a blank", "<phoneme ph='a'>x</phoneme >", "<phoneme ph='a'>x</phoneme >", {}},
        {"no-break space after the name", "<phoneme\xC2\xA0ph='a'>x</phoneme>", "x", {"0 a x"}},
    };
    // Each bound is checked on its own case.
    for (const auto& c : cases) expectNormalized(c);
}

// Runs of one construct at sizes where a search that backtracks or restarts through the run used
// up its stack or took seconds: each is read as its short form is.
TEST(TtsTextPreprocessor, LongRunsAreReadWhole) {
    // Half a million blanks is long enough that a backtracking or restarting search through the
    // run would show up as a stack overflow or a long run time.
    const std::string blanks(500000, ' ');
    // In "unclosed spans", the first "[x](/" takes everything up to the only "/)" as its phonemes:
    // 19,999 copies of "[x](/" for the word x at index 0. In "number words before a unit", only
    // the last of the 50,000 "one"s joins "kg", and it reads as "one kilograms".
    const NormalizationCase cases[] = {
        {"blanks after a digit", "7" + blanks + "x", "seven" + blanks + "x", {}},
        {"blanks after a number word", "one" + blanks + "x", "one" + blanks + "x", {}},
        {"blanks before a unit", "one" + blanks + "kg", "one kilogram", {}},
        {"blanks after an opening", "<phoneme" + blanks + "x", "<phoneme" + blanks + "x", {}},
        {"blanks before attributes", "<phoneme" + blanks + "ph='a'>x</phoneme>", "x", {"0 a x"}},
        {"blanks in an alias", "[x](" + blanks + "y" + blanks + ")", "y", {}},
        {"number words", repeatedText("one ", 50000), repeatedText("one ", 50000), {}},
        {"number words before a unit", repeatedText("one ", 50000) + "kg", repeatedText("one ", 49999) + "one kilograms",
         {}},
        {"fraction digits", "pi is 3." + repeatedText("1", 20000), "pi is three point" + repeatedText(" one", 20000),
         {}},
        {"digits", repeatedText("7", 100000) + "-1", repeatedText("7", 100000) + " to one", {}},
        {"unclosed elements", repeatedText("<phoneme ", 8000) + "<sub alias='a'>b</sub>",
         repeatedText("<phoneme ", 8000) + "a", {}},
        {"unclosed links", repeatedText("[x](", 64000) + ")", repeatedText("[x](", 63999), {}},
        {"unclosed spans", repeatedText("[x](/", 20000) + "/)", "x", {"0 " + repeatedText("[x](/", 19999) + " x"}},
        // An expression that repeated the scale words as a group ran out of stack from 199,998.
        {"scale words of an amount", "$1" + repeatedText(" million", 200000),
         "one" + repeatedText(" million", 200000) + " dollars", {}},
    };
    // Every long case must match its expected text exactly, not just finish.
    for (const auto& c : cases) expectNormalized(c);
}

TEST(TtsTextPreprocessor, AGluedSpanOverridesItsWordThroughTheChunker) {
    // Kept in scope across the chunk call below, since the chunker works against this home and the
    // test lexicons.
    const testing::tts::ChunkerG2PHome home;
    const auto& lexicons = testing::tts::chunkerLexicons();
    // The span is glued to "hello", so the chunker sees one word, "helloworld", that carries the
    // override.
    const auto result = TtsTextPreprocessor::preprocessDetailed("hello[world](/h \xC9\x99/) good");
    const auto chunks = KokoroChunker::chunk(result.text, lexicons.lower, lexicons.caseSensitive, nullptr, 124, false,
                                             lexicons.vocabulary, result.phoneticOverrides, std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].words, (std::vector<std::string>{"helloworld", "good"}));
    // The override's two phonemes replace any lexicon reading of "helloworld"; a space then
    // separates them from the phonemes for "good".
    EXPECT_EQ(chunks[0].phonemes, (std::vector<std::string>{"h", "\xC9\x99", " ", "\xC9\xA1", "\xCA\x8A", "d"}));
}

TEST(TtsTextPreprocessor, ThreadsGetIdenticalResults) {
    std::string text;
    // Eight repetitions, each with its own dollar amount, give one span and one phoneme element
    // per copy.
    for (int i = 0; i < 8; ++i) {
        text += "Dr. Smith paid $" + std::to_string(i) + ".5 for 2,000 kg at 3:05, e.g. 1.5 lbs vs. 20\xC2\xB0" "C; "
                "[ASAP](as soon as possible) say [tomato](/t\xC9\x99m\xC9\x91to\xCA\x8A/) and "
                "<phoneme ph=\"x\">word</phoneme> <say-as interpret-as=\"date\">12/25/2023</say-as>. ";
    }
    const TtsPreprocessingResult expected = TtsTextPreprocessor::preprocessDetailed(text);
    // 8 copies with 2 overrides each make 16. Asserting this first ensures the comparison across
    // threads also covers the overrides.
    ASSERT_EQ(expected.phoneticOverrides.size(), 16u);
    // The vector is sized before any thread starts and never resized, so each thread's reference
    // to its element stays valid.
    std::vector<TtsPreprocessingResult> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and reads the shared text without changing it.
    for (auto& result : results) threads.emplace_back([&] { result = TtsTextPreprocessor::preprocessDetailed(text); });
    for (auto& thread : threads) thread.join();
    // Whole results are compared, text and overrides together, against the single-threaded run.
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace tessaro
