/*
 * Checks US English number wording from the shared spell-out formatter and from the SSML say-as
 * interpreter, both its ordinal words and its reading of each kind of content. Every test is
 * table-driven: a fixed array of inputs and expected strings is looped over, one expectation per
 * row. In the reading test, rows are grouped by kind. They show the spoken form and also what
 * comes back when the content cannot be read: sometimes the content as written, sometimes an empty
 * string.
 */
#include "speech/TTS/SSML/SayAsInterpreter.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/SpellOutFormatter.h"

namespace tessaro {
namespace {

// The formatter comes from a shared accessor, so these rows fix the wording of the one instance
// every caller gets. Negative values read with a leading "minus".
TEST(SpellOutFormatter, SharedFormatterSpellsUsEnglish) {
    const struct {
        int64_t value;
        std::string words;
    } cases[] = {{21, "twenty-one"}, {112, "one hundred twelve"}, {-42, "minus forty-two"}, {1000000, "one million"}};
    // Streaming the value into the failure message makes a failing row name its number.
    for (const auto& c : cases) EXPECT_EQ(spellOutFormatter().string(c.value), c.words) << c.value;
}

// Most rows are endings that differ from a plain "th". First, second and third also hold after
// "twenty-". Eleventh, twelfth and thirteenth keep their own forms after "one hundred", as 111 to
// 113 show. Only the last word changes, so 1000000 is "one millionth" and 0 is "zeroth".
TEST(SayAsInterpreter, OrdinalEndings) {
    const struct {
        int64_t n;
        std::string word;
    } cases[] = {
        {1, "first"},           {11, "eleventh"},         {12, "twelfth"},        {13, "thirteenth"},
        {19, "nineteenth"},     {0, "zeroth"},            {20, "twentieth"},      {21, "twenty-first"},
        {22, "twenty-second"},  {23, "twenty-third"},     {24, "twenty-fourth"},  {25, "twenty-fifth"},
        {26, "twenty-sixth"},   {27, "twenty-seventh"},   {28, "twenty-eighth"},  {29, "twenty-ninth"},
        {100, "one hundredth"}, {111, "one hundred eleventh"}, {112, "one hundred twelfth"},
        {113, "one hundred thirteenth"}, {1000000, "one millionth"},
    };
    for (const auto& c : cases) EXPECT_EQ(SayAsInterpreter::ordinalWord(c.n), c.word) << c.n;
}

// The rows follow from the stated rules. "1,234" and "3.5" lose their separator and point, so they
// read as 1234 and 35. As an ordinal, "-3" loses its sign and reads "third". "12/25" with no
// format comes back as written, while the same text with "md" reads. "1/2/2003/4" reads only its
// first three fields.
TEST(SayAsInterpreter, ReadingsOfEveryKind) {
    // A named nullopt keeps the rows short where no format is given.
    const std::nullopt_t none = std::nullopt;
    // More rows follow the same rules. "9: 15 :59" reads "nine fifteen": blanks around fields are
    // allowed and seconds are dropped. "3:30 pm" and "0'0\"" come back unchanged. Fractions are
    // not reduced, so "2/4" is "two quarters", and a denominator of 1 reads "firsts". A zero
    // denominator leaves "1/0" as written.
    const struct {
        std::string kind;
        std::string content;
        std::optional<std::string> format;
        std::string expected;
    } cases[] = {
        // Kinds: lower-cased and trimmed of blanks and tabs; unknown kinds keep the content as written.
        {" Cardinal\t", "42", none, "forty-two"},
        {"NUMBER", " 7 ", none, "seven"},
        {"numbers", " 42 ", none, " 42 "},
        {"color", "abc", none, "abc"},
        {"characters", "ABC", none, "A B C"},
        {"spell-out", "", none, ""},
        // Cardinal: numbers and "-" kept, separators and points dropped.
        {"cardinal", "-42", none, "minus forty-two"},
        {"cardinal", "4-2", none, "4-2"},
        {"cardinal", "1,234", none, "one thousand two hundred thirty-four"},
        {"cardinal", "3.5", none, "thirty-five"},
        {"cardinal", "abc", none, "abc"},
        {"cardinal", "99999999999999999999", none, "99999999999999999999"},
        // Ordinal: signs dropped too.
        {"ordinal", "21st", none, "twenty-first"},
        {"ordinal", "11", none, "eleventh"},
        {"ordinal", "111", none, "one hundred eleventh"},
        {"ordinal", "112", none, "one hundred twelfth"},
        {"ordinal", "0", none, "zeroth"},
        {"ordinal", "-3", none, "third"},
        {"ordinal", "x", none, "x"},
        // Digits and telephone numbers.
        {"digits", "a1b2", none, "one two"},
        {"digits", "abc", none, ""},
        {"telephone", "+1 (555) 010-2000", none, "one five five five zero one zero two zero zero zero"},
        {"telephone", "none", none, ""},
        // Dates in every format; any other format reads as "mdy".
        {"date", "12/25/2023", none, "December twenty-fifth twenty twenty-three"},
        {"date", "12/25/2023", "MDY", "December twenty-fifth twenty twenty-three"},
        {"date", "12/25/2023", "xyz", "December twenty-fifth twenty twenty-three"},
        {"date", "25.12.2023", "dmy", "twenty-fifth December twenty twenty-three"},
        {"date", "2023-12-25", "ymd", "twenty twenty-three December twenty-fifth"},
        {"date", "12/25", "md", "December twenty-fifth"},
        {"date", "25/12", "dm", "twenty-fifth December"},
        {"date", "1984", "y", "nineteen eighty-four"},
        {"date", "7", "m", "July"},
        {"date", "3", "d", "third"},
        {"date", "1/2/2003/4", none, "January second two thousand three"},
        {"date", "13/01/2020", none, "13/01/2020"},
        {"date", "25/13", "dm", "25/13"},
        {"date", "12/25", none, "12/25"},
        {"date", "today", none, "today"},
        // Years.
        {"date", "2000", "y", "two thousand"},
        {"date", "2010", "y", "twenty ten"},
        {"date", "999", "y", "nine hundred ninety-nine"},
        {"date", "1900", "y", "nineteen hundred"},
        {"date", "2005", "y", "two thousand five"},
        {"date", "1905", "y", "nineteen oh five"},
        {"date", "2023", "y", "twenty twenty-three"},
        {"date", "12000", "y", "twelve thousand"},
        // Clock times and durations.
        {"time", "3:05", none, "three oh five"},
        {"time", "3:09", none, "three oh nine"},
        {"time", "14:30", none, "fourteen thirty"},
        {"time", "9:00", none, "nine o'clock"},
        {"time", "9: 15 :59", none, "nine fifteen"},
        {"time", "3:30 pm", none, "3:30 pm"},
        {"time", "noon", none, "noon"},
        {"time", "2'30\"", none, "two minutes thirty seconds"},
        {"time", "1'", none, "one minute"},
        {"time", "1\"", none, "one second"},
        {"time", "0'0\"", none, "0'0\""},
        // Fractions.
        {"fraction", "1 1/2", none, "one and one half"},
        {"fraction", "1+1/2", none, "one and one half"},
        {"fraction", "2/4", none, "two quarters"},
        {"fraction", "1/4", none, "one quarter"},
        {"fraction", "3/2", none, "three halves"},
        {"fraction", "3/8", none, "three eighths"},
        {"fraction", "1/3", none, "one third"},
        {"fraction", "1/21", none, "one twenty-first"},
        {"fraction", "5/1", none, "five firsts"},
        {"fraction", "1/0", none, "1/0"},
        {"fraction", "a/b", none, "a/b"},
    };
    for (const auto& c : cases) {
        // interpret takes an optional string_view. A stored format is viewed in place and an
        // absent one becomes nullopt. The view points into the case table, which lives until the
        // loop ends.
        const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
        // The failure message names kind, content and format, with "-" standing for no format.
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, format), c.expected)
            << c.kind << " / " << c.content << " / " << c.format.value_or("-");
    }
}

}  // namespace
}  // namespace tessaro
