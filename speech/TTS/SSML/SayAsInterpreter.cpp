/*
 * Turns the content of a say-as element into English words. interpret trims and lowercases the
 * kind and dispatches to a helper per kind. Numbers are spelled by one shared en_US_POSIX
 * spell-out formatter, and ordinals are built from that spelling by rewriting its ending. Dates,
 * clock times, durations and fractions are read from digit runs or separators. A value a helper
 * cannot read comes back as the trimmed value; an unknown kind comes back as the untrimmed
 * content.
 */
#include "speech/TTS/SSML/SayAsInterpreter.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/NumberParsing.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/SpellOutFormatter.h"
#include "platform/text/Utf8.h"

namespace tessaro {
namespace {
// A named inner namespace keeps these helpers apart from other files of a unity batch.
namespace sayas {

using platform::text::parseInteger;
using platform::text::RegularExpression;
using platform::text::ScalarSet;

// Index 0 of the month and ordinal tables is empty, so a month number or an ordinal from 1 to 19
// indexes its word directly.
constexpr std::array<std::string_view, 10> sayAsDigitWords{"zero", "one", "two",   "three", "four",
                                                           "five", "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 13> sayAsMonthNames{
    "", "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December"};
constexpr std::array<std::string_view, 20> sayAsOrdinalWords{
    "", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
    "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth",
    "eighteenth", "nineteenth"};

// Digit runs are the set [\d], which ICU repeats without a backtracking state per digit (a long
// run would use up the search's stack), and a count starts only where its run starts: a start
// further in ends where the run ends, so it can match only if the run's start did.
const RegularExpression& sayAsDigitPattern() {
    static const RegularExpression pattern("[\\d]+");
    return pattern;
}
const RegularExpression& sayAsMinutePattern() {
    // The count must be directly followed by an apostrophe (here) or a double quote (below), so
    // "3'15\"" gives 3 minutes and 15 seconds.
    static const RegularExpression pattern("(?<![\\d])([\\d]+)'");
    return pattern;
}
const RegularExpression& sayAsSecondPattern() {
    static const RegularExpression pattern("(?<![\\d])([\\d]+)\\\"");
    return pattern;
}

std::string_view trimmedBlanks(std::string_view text) { return platform::text::trimmed(text, ScalarSet::whitespaces); }

// Only the first scalar's category decides, so a digit carrying a combining mark still counts.
bool isNumberCharacter(std::string_view character) {
    size_t i = 0;
    return !character.empty() &&
           platform::text::isNumber(platform::text::generalCategory(platform::text::nextScalar(character, i)));
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The characters that are numbers, plus "-" when asked for.
std::string keptNumberCharacters(std::string_view value, bool keepMinus) {
    std::string kept;
    for (const std::string_view character : platform::text::graphemeClusters(value))
        if (isNumberCharacter(character) || (keepMinus && character == "-")) kept += character;
    return kept;
}

// Everything but number characters and "-" is dropped first, so "$1,200" is parsed as "1200".
std::optional<std::string> cardinalOfValue(std::string_view value) {
    const std::string kept = keptNumberCharacters(value, true);
    if (kept.empty()) return std::nullopt;
    const auto number = parseInteger(kept);
    if (!number) return std::nullopt;
    return spellOutFormatter().string(*number);
}

std::string cardinal(std::string_view value) { return cardinalOfValue(value).value_or(std::string(value)); }

// Routed through cardinal, so if the formatter has no spelling, the decimal digits come back.
std::string cardinalWords(int64_t n) { return cardinal(std::to_string(n)); }

std::string characters(std::string_view value) {
    std::vector<std::string> pieces;
    for (const std::string_view character : platform::text::graphemeClusters(value)) pieces.emplace_back(character);
    return joined(pieces);
}

// Minus signs are dropped here, so "-3rd" reads as 3 and gives "third".
std::string ordinal(std::string_view value) {
    const auto number = parseInteger(keptNumberCharacters(value, false));
    if (!number) return std::string(value);
    return SayAsInterpreter::ordinalWord(*number);
}

// Four-digit years read in two halves. 1905 gives "nineteen oh five", 1900 "nineteen hundred",
// 2005 "two thousand five" and 2020 "twenty twenty". Years outside 1000 to 9999 are read as plain
// cardinals.
std::string yearWords(int64_t year) {
    if (year < 1000 || year > 9999) return cardinalWords(year);
    const int64_t century = year / 100;
    const int64_t rest = year % 100;
    if (rest == 0) return year == 2000 ? "two thousand" : cardinalWords(century) + " hundred";
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinalWords(rest);
    if (rest >= 10) return cardinalWords(century) + " " + cardinalWords(rest);
    return cardinalWords(century) + " oh " + cardinalWords(rest);
}

std::optional<std::string> monthName(int64_t month) {
    // The range check guards the table index below.
    if (month < 1 || month > 12) return std::nullopt;
    return std::string(sayAsMonthNames[static_cast<size_t>(month)]);
}

// The words of one date format, or nothing when there are too few components or a month is out
// of range.
std::optional<std::string> formatDate(const std::vector<int64_t>& c, std::string_view format) {
    struct Layout {
        std::string_view name;
        size_t needs;
        // Per word: 'm' month, 'd' ordinal day, 'y' year, of the component at the same position.
        std::string_view order;
        std::array<size_t, 3> component;
    };
    static constexpr std::array<Layout, 8> layouts{{
        {"mdy", 3, "mdy", {0, 1, 2}},
        {"dmy", 3, "dmy", {0, 1, 2}},
        {"ymd", 3, "ymd", {0, 1, 2}},
        {"md", 2, "md", {0, 1, 0}},
        {"dm", 2, "dm", {0, 1, 0}},
        {"y", 1, "y", {0, 0, 0}},
        {"m", 1, "m", {0, 0, 0}},
        {"d", 1, "d", {0, 0, 0}},
    }};
    // Components keep their order in the text, and the layout names each one's meaning. With
    // "mdy", "12/25/2020" gives "December twenty-fifth twenty twenty". Components beyond what the
    // layout needs are ignored.
    const Layout* layout = &layouts[0];  // any other format reads as "mdy"
    for (const auto& candidate : layouts)
        if (candidate.name == format) layout = &candidate;
    if (c.size() < layout->needs) return std::nullopt;
    std::vector<std::string> words;
    for (size_t k = 0; k < layout->order.size(); ++k) {
        const int64_t value = c[layout->component[k]];
        switch (layout->order[k]) {
            case 'm': {
                auto month = monthName(value);
                if (!month) return std::nullopt;
                words.push_back(std::move(*month));
                break;
            }
            case 'd': words.push_back(SayAsInterpreter::ordinalWord(value)); break;
            default: words.push_back(yearWords(value)); break;
        }
    }
    return joined(words);
}

std::string date(std::string_view value, std::optional<std::string_view> format) {
    std::vector<int64_t> components;
    // Any non-digit text separates components. A run that parseInteger rejects is skipped, which
    // moves the later components forward.
    for (const auto& match : sayAsDigitPattern().matches(value))
        if (const auto number = parseInteger(match.text(value))) components.push_back(*number);
    if (components.empty()) return std::string(value);
    const std::string dateFormat = format ? platform::text::lowercased(*format) : "mdy";
    return formatDate(components, dateFormat).value_or(std::string(value));
}

std::string clockTime(std::string_view value) {
    std::vector<int64_t> numbers;
    size_t start = 0;
    // The bound is inclusive so that the piece after the last colon is read too; start then passes
    // the end and the loop stops.
    while (start <= value.size()) {
        const size_t colon = std::min(value.find(':', start), value.size());
        const std::string_view piece = value.substr(start, colon - start);
        if (!piece.empty())
            if (const auto number = parseInteger(trimmedBlanks(piece))) numbers.push_back(*number);
        start = colon + 1;
    }
    if (numbers.size() < 2) return std::string(value);
    const int64_t hour = numbers[0];
    const int64_t minute = numbers[1];
    if (minute == 0) return cardinalWords(hour) + " o'clock";
    // "7:05" reads "seven oh five" and "7:00" reads "seven o'clock".
    if (minute >= 1 && minute <= 9) return cardinalWords(hour) + " oh " + cardinalWords(minute);
    return cardinalWords(hour) + " " + cardinalWords(minute);
}

// 0 stands for both a missing and an unreadable count, and duration leaves out any unit whose
// count is 0.
int64_t firstCount(const RegularExpression& pattern, std::string_view value) {
    const auto match = pattern.firstMatch(value);
    if (!match) return 0;
    return parseInteger(match->text(value, 1)).value_or(0);
}

std::string countWithUnit(int64_t count, std::string_view unit) {
    // The unit takes a plural "s" unless the count is exactly 1, including for 0.
    return cardinalWords(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

std::string duration(std::string_view value) {
    const int64_t minutes = firstCount(sayAsMinutePattern(), value);
    const int64_t seconds = firstCount(sayAsSecondPattern(), value);
    std::vector<std::string> words;
    if (minutes > 0) words.push_back(countWithUnit(minutes, "minute"));
    if (seconds > 0) words.push_back(countWithUnit(seconds, "second"));
    if (words.empty()) return std::string(value);
    return joined(words);
}

std::string clockTimeOrDuration(std::string_view value) {
    // Quote marks take precedence over a colon, so a value with both is read as a duration.
    if (value.find('\'') != std::string_view::npos || value.find('"') != std::string_view::npos) return duration(value);
    if (value.find(':') != std::string_view::npos) return clockTime(value);
    return std::string(value);
}

// The pieces of the text between separators, empty ones dropped.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string spellFraction(int64_t numerator, int64_t denominator) {
    // Halves and quarters have their own words; other denominators use the ordinal. For example,
    // 2/3 gives "two thirds" and 1/5 gives "one fifth".
    if (denominator == 2) return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
    return cardinalWords(numerator) + " " + SayAsInterpreter::ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

std::optional<std::string> parseFractionPart(std::string_view text) {
    const auto pieces = nonEmptyPieces(text, '/');
    // Empty pieces are dropped, so "1//2" still gives two pieces. A denominator below 1 is refused
    // before any ordinal is built from it.
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseInteger(trimmedBlanks(pieces[0]));
    const auto denominator = parseInteger(trimmedBlanks(pieces[1]));
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string fraction(std::string_view value) {
    std::string spaced(value);
    // "+" is treated as a blank, so "1+1/2" reads "one and one half".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto pieces = nonEmptyPieces(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        const auto part = parseFractionPart(pieces[1]);
        if (whole && part) return cardinalWords(*whole) + " and " + *part;
    }
    // A value that is not a whole number plus a fraction is read again as a plain fraction, from
    // the original value rather than the spaced copy.
    return parseFractionPart(value).value_or(std::string(value));
}

}  // namespace sayas
}  // namespace

// A function-local static, built once on first use and shared by every caller on any thread.
const platform::text::SpellOutFormatter& spellOutFormatter() {
    static const platform::text::SpellOutFormatter formatter("en_US_POSIX");
    return formatter;
}

std::string SayAsInterpreter::digitWords(std::string_view value) {
    std::vector<std::string> words;
    // Only single-byte ASCII digits are spoken; every other cluster is dropped, so "(555) 12"
    // gives "five five five one two".
    for (const std::string_view character : platform::text::graphemeClusters(value))
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9')
            words.emplace_back(sayas::sayAsDigitWords[static_cast<size_t>(character[0] - '0')]);
    return sayas::joined(words);
}

std::string SayAsInterpreter::ordinalWord(int64_t n) {
    if (n >= 1 && n <= 19) return std::string(sayas::sayAsOrdinalWords[static_cast<size_t>(n)]);
    const auto spelled = spellOutFormatter().string(n);
    // Without a spelling, the digits take "th", as in "1000000000th".
    if (!spelled) return std::to_string(n) + "th";
    std::string words = *spelled;
    const auto replaceEnding = [&words](std::string_view ending, std::string_view replacement) {
        if (!words.ends_with(ending)) return false;
        words.replace(words.size() - ending.size(), ending.size(), replacement);
        return true;
    };
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> teens{
        {{"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}}};
    const int64_t lastTwo = n % 100;
    // The last-digit table would leave 12 as "twelveth", so these endings are tried first. For
    // example, 112 gives "one hundred twelfth".
    if (lastTwo >= 11 && lastTwo <= 13) {
        const auto& [ending, replacement] = teens[static_cast<size_t>(lastTwo - 11)];
        if (replaceEnding(ending, replacement)) return words;
    }
    // By the last digit; an empty ending (4, 6, 7) means the words simply take "th".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> lastDigit{{
        {"y", "ieth"}, {"one", "first"}, {"two", "second"}, {"three", "third"}, {"", ""},
        {"five", "fifth"}, {"", ""}, {"", ""}, {"eight", "eighth"}, {"nine", "ninth"}}};
    const int64_t digit = n % 10;
    // For a negative n the remainder is negative, so the table is skipped and the words simply
    // take "th". For n of 0 and up, 20 gives "twentieth" through "y", while 100 does not end in
    // "y" and gives "one hundredth".
    if (digit >= 0) {
        const auto& [ending, replacement] = lastDigit[static_cast<size_t>(digit)];
        if (!ending.empty() && replaceEnding(ending, replacement)) return words;
    }
    return words + "th";
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    // The kind is matched after trimming and lowercasing, so " Date " selects the date reading;
    // the value is trimmed too.
    const std::string kind = platform::text::lowercased(sayas::trimmedBlanks(interpretAs));
    const std::string_view value = sayas::trimmedBlanks(content);
    if (kind == "characters" || kind == "spell-out") return sayas::characters(value);
    if (kind == "cardinal" || kind == "number") return sayas::cardinal(value);
    if (kind == "ordinal") return sayas::ordinal(value);
    if (kind == "digits") return digitWords(value);
    if (kind == "date") return sayas::date(value, format);
    if (kind == "time") return sayas::clockTimeOrDuration(value);
    if (kind == "telephone") return digitWords(sayas::keptNumberCharacters(value, false));
    if (kind == "fraction") return sayas::fraction(value);
    // An unknown kind keeps the content exactly as written, blanks included.
    return std::string(content);
}

}  // namespace tessaro
