#include "speech/TTS/Kokoro/TtsTextPreprocessor.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tts/DescribedOverrides.h"

namespace tessaro {
namespace {

using testing::describedOverrides;

struct NormalizationCase {
    const char* pass;
    std::string input;
    std::string text;
    std::vector<std::string> overrides;
};

void expectNormalized(const NormalizationCase& c) {
    const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
    EXPECT_EQ(result.text, c.text) << c.pass << ": " << c.input;
    EXPECT_EQ(describedOverrides(result.phoneticOverrides), c.overrides) << c.pass << ": " << c.input;
}

TEST(TtsTextPreprocessor, ReadingsPassByPass) {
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
        {"phonetic spans", "hello[world](/w\xC9\x9C\xCB\x90ld/)", "helloworld", {"1 w\xC9\x9C\xCB\x90ld world"}},
        {"phonetic spans", "[New York](/ nu j\xC9\x94rk /) is [big](/b\xC9\xAA\xC9\xA1/)", "New York is big",
         {"0 nu j\xC9\x94rk New York", "3 b\xC9\xAA\xC9\xA1 big"}},
        {"phonetic spans", "[ cafe\xCC\x81 ](/kafe/)", "caf\xC3\xA9", {"0 kafe caf\xC3\xA9"}},
        {"phonetic spans", "[](/x/) and [a[b](/x/)", "[](/x/) and [ab", {"3 x b"}},
        // Mends: cents of one digit, decimal amounts, scale words, decimals before punctuation.
        {"currency mend", "$1.5", "one dollar and fifty cents", {}},
        {"currency mend", "$1.999", "one point nine nine nine dollars", {}},
        {"currency mend", "$5 million", "five million dollars", {}},
        {"currency mend", "$1 million", "one million dollars", {}},
        {"currency mend", "$3.5 billion", "three point five billion dollars", {}},
        {"currency mend", "\xC2\xA3" "2 hundred thousand", "two hundred thousand pounds", {}},
        {"decimal mend", "It is 3.14.", "It is three point one four.", {}},
        {"decimal mend", "3.5, 2.5; 1.5: 0.5! x.5?", "three point five, two point five; one point five: zero point five! x point five?", {}},
        {"decimal mend", "v3.14.15", "v3.fourteen point one five", {}},
        {"plural of foot", "3 ft", "three feet", {}},
        {"plural of foot", "1 ft", "one foot", {}},
    };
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

TEST(TtsTextPreprocessor, ThreadsGetIdenticalResults) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += "Dr. Smith paid $" + std::to_string(i) + ".5 for 2,000 kg at 3:05, e.g. 1.5 lbs vs. 20\xC2\xB0" "C; "
                "[ASAP](as soon as possible) say [tomato](/t\xC9\x99m\xC9\x91to\xCA\x8A/) and "
                "<phoneme ph=\"x\">word</phoneme> <say-as interpret-as=\"date\">12/25/2023</say-as>. ";
    }
    const TtsPreprocessingResult expected = TtsTextPreprocessor::preprocessDetailed(text);
    ASSERT_EQ(expected.phoneticOverrides.size(), 16u);
    std::vector<TtsPreprocessingResult> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = TtsTextPreprocessor::preprocessDetailed(text); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace tessaro
