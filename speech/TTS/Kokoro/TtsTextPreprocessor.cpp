#include "speech/TTS/Kokoro/TtsTextPreprocessor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/NumberParsing.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/SpellOutFormatter.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/SSML/PhoneticWords.h"
#include "speech/TTS/SSML/SSMLProcessor.h"
#include "speech/TTS/SSML/SayAsInterpreter.h"

namespace tessaro {
namespace {
// A named inner namespace keeps these helpers apart from other files of a unity batch.
namespace ttsnorm {

using platform::text::parseInteger;
using platform::text::RegularExpression;
using platform::text::ScalarSet;
using Match = RegularExpression::Match;

// ---- Tables ----

struct Currency {
    std::string_view symbol;
    std::string_view bill;
    std::string_view cent;
};
constexpr std::array<Currency, 3> currencies{{{"$", "dollar", "cent"}, {"\xC2\xA3", "pound", "pence"},
                                              {"\xE2\x82\xAC", "euro", "cent"}}};

struct Unit {
    std::string_view written;
    std::string_view name;
};
constexpr std::array<Unit, 8> weightUnits{{{"g", "gram"}, {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"},
                                           {"lbs", "pounds"}, {"oz", "ounce"}, {"t", "ton"}, {"ton", "ton"}}};
constexpr std::array<Unit, 11> volumeUnits{{{"ml", "milliliter"}, {"l", "liter"}, {"cl", "centiliter"},
                                            {"dl", "deciliter"}, {"fl oz", "fluid ounce"}, {"cup", "cup"},
                                            {"pt", "pint"}, {"qt", "quart"}, {"gal", "gallon"},
                                            {"tsp", "teaspoon"}, {"tbsp", "tablespoon"}}};
constexpr std::array<Unit, 8> lengthUnits{{{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"},
                                           {"km", "kilometer"}, {"in", "inch"}, {"ft", "foot"}, {"yd", "yard"},
                                           {"mi", "mile"}}};
constexpr std::array<Unit, 5> temperatureUnits{{{"\xC2\xB0" "C", "degrees Celsius"},
                                                {"\xC2\xB0" "F", "degrees Fahrenheit"},
                                                {"\xC2\xB0" "K", "degrees Kelvin"},
                                                {"C", "degrees Celsius"},
                                                {"F", "degrees Fahrenheit"}}};
constexpr std::array<Unit, 5> timeUnits{
    {{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}}};

struct UnitTable {
    std::span<const Unit> units;
    bool namesArePlural;  // spoken unchanged for every count
};
// In the order the unit pass applies them.
constexpr std::array<UnitTable, 5> unitTables{{{weightUnits, false},
                                               {volumeUnits, false},
                                               {lengthUnits, false},
                                               {temperatureUnits, true},
                                               {timeUnits, false}}};

struct Abbreviation {
    std::string_view written;
    std::string_view expansion;
};
constexpr std::array<Abbreviation, 11> commonAbbreviations{{
    {"vs", "versus"}, {"vs.", "versus"}, {"etc", "etcetera"}, {"etc.", "etcetera"}, {"e.g.", "for example"},
    {"i.e.", "that is"}, {"Mr.", "Mister"}, {"Mrs.", "Missus"}, {"Dr.", "Doctor"}, {"Prof.", "Professor"},
    {"St.", "Saint"},
}};

constexpr std::array<std::string_view, 34> unitNumberWords{
    "zero",    "one",       "two",      "three",   "four",     "five",    "six",     "seven",    "eight",
    "nine",    "ten",       "eleven",   "twelve",  "thirteen", "fourteen", "fifteen", "sixteen",  "seventeen",
    "eighteen", "nineteen", "twenty",   "thirty",  "forty",    "fifty",   "sixty",   "seventy",  "eighty",
    "ninety",  "hundred",   "thousand", "million", "billion",  "trillion", "point"};

// ---- Compiled expressions, built once and shared by every thread ----

struct UnitPatterns {
    RegularExpression digitCount;
    RegularExpression afterWhiteSpace;  // the written unit where a worded count can end before it
    std::string_view name;
    bool isPlural;  // spoken unchanged for every count
};

struct AbbreviationPattern {
    RegularExpression pattern;
    std::string_view expansion;
};

size_t characterCount(std::string_view text) { return platform::text::graphemeCount(text); }

std::optional<platform::text::GeneralCategory> firstCategory(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    return platform::text::generalCategory(platform::text::nextScalar(text, i));
}

bool startsWithLetter(std::string_view text) {
    const auto category = firstCategory(text);
    return category && platform::text::isLetter(*category);
}

// A letter, or a digit as the whole-number pass reads one.
bool startsWithLetterOrDigit(std::string_view text) {
    const auto category = firstCategory(text);
    return category &&
           (platform::text::isLetter(*category) || *category == platform::text::GeneralCategory::decimalNumber);
}

template <typename Words>
std::string escapedAlternatives(const Words& words) {
    std::string alternatives;
    for (const std::string_view word : words) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += RegularExpression::escapedPattern(word);
    }
    return alternatives;
}

// A unit written without a leading letter ("°C") right after a number, as the unit pass's
// count of digits takes it.
std::string gluedUnitPattern() {
    std::vector<std::string_view> written;
    for (const UnitTable& table : unitTables)
        for (const Unit& unit : table.units)
            if (!startsWithLetter(unit.written)) written.push_back(unit.written);
    return "(?:" + escapedAlternatives(written) + ")\\b";
}

// A point between digits is read whatever follows the number; a point with no digit before it
// only before white space, a letter, the end, punctuation that ends a sentence or clause, or a
// glued unit. Group 1 is such a point with no word before it (".5"), whose "point" needs no
// blank before it: not after another point ("...5") or a currency sign (an amount, not a
// decimal), and only before the digits that have words. Group 2 is a glued unit, which needs the
// blank a letter gets, for the unit pass to read the decimal's words as its count.
std::string decimalPattern() {
    const std::string gluedUnit = gluedUnitPattern();
    const std::string pointEnd = "(?=\\s|[a-zA-Z]|$|[.,;:!?](?:\\s|$)|" + gluedUnit + ")";
    return "(?:\\b(?:[\\d]+\\.[\\d]+|\\.[\\d]+" + pointEnd + ")|\\B(?<![.\\$\xC2\xA3\xE2\x82\xAC])(\\.[0-9]+)" +
           pointEnd + ")(?=(" + gluedUnit + ")?)";
}

struct NormalizerPatterns {
    RegularExpression thousandsSeparator{"(?<=\\d),(?=\\d)"};
    // The sign right after a number, or after one blank that follows it.
    RegularExpression percent{"(?<=\\d)\\h?%"};
    // Runs of digits and white space are written as sets, [\d]+ and [\s]*: ICU steps through a
    // repeated set without keeping a backtracking state for every character, which \d+ and \s*
    // would, using up the search's stack on a long run. For the same reason no expression here
    // repeats a group.
    //
    // A range can only start at a currency sign or at the first digit of a run: a start further
    // into the run ends where the run ends, as the run's own start did. So each run is read once.
    RegularExpression range{
        "([\\$\xC2\xA3\xE2\x82\xAC][\\d]+|(?<![\\d])[\\d]+)-([\\$\xC2\xA3\xE2\x82\xAC]?[\\d]+)"};
    // A currency sign and digits, with the fraction as group 1 where a point and digits follow;
    // group 2 takes part where a word boundary follows.
    RegularExpression amount{"[\\$\xC2\xA3\xE2\x82\xAC][\\d]+(\\.[\\d]+)?(\\b)?"};
    // One scale word of an amount; group 1 takes part where a word boundary follows.
    RegularExpression scaleWord{"\\ (?:hundred|thousand|(?:[bm]|tr)illion)(\\b)?"};
    RegularExpression clockTime{"\\b(?:[1-9]|1[0-2]):[0-5]\\d\\b"};
    RegularExpression decimal{decimalPattern()};
    RegularExpression wholeNumber{"\\b[\\d]+\\b"};
    // One word of a worded count: a number word at a word start, followed by white space.
    RegularExpression numberWord{"\\b(?:" + escapedAlternatives(unitNumberWords) + ")(?=\\s)",
                                 {.caseInsensitive = true}};
    std::vector<UnitPatterns> units;
    std::vector<AbbreviationPattern> abbreviations;

    NormalizerPatterns() {
        for (const UnitTable& table : unitTables) {
            for (const Unit& unit : table.units) {
                const std::string written = RegularExpression::escapedPattern(unit.written);
                units.push_back({RegularExpression("\\b([\\d]+(?:\\.[\\d]+)?)[\\s]*" + written + "\\b"),
                                 RegularExpression("(?<=\\s)" + written + "\\b", {.caseInsensitive = true}),
                                 unit.name, table.namesArePlural || unit.name == "pounds"});
            }
        }

        // Longest first, so "vs." takes its period before "vs" could match.
        std::vector<Abbreviation> sorted(commonAbbreviations.begin(), commonAbbreviations.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](const Abbreviation& a, const Abbreviation& b) {
            return characterCount(a.written) > characterCount(b.written);
        });
        for (const auto& entry : sorted) {
            const char last = entry.written.back();
            const bool endsInWordCharacter =
                (last >= '0' && last <= '9') || (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z');
            abbreviations.push_back(
                {RegularExpression("\\b" + RegularExpression::escapedPattern(entry.written) +
                                       (endsInWordCharacter ? "\\b" : "(?=\\s|$|[^\\w.])"),
                                   {.caseInsensitive = true}),
                 entry.expansion});
        }
    }
};

const NormalizerPatterns& patterns() {
    static const NormalizerPatterns compiled;
    return compiled;
}

// ---- Rewriting with word tracking ----

struct TextEdit {
    size_t begin = 0;
    size_t end = 0;
    std::string replacement;
};

// Byte offset in the text at which its word after `wordsBefore` words starts; the last word's start
// when there are fewer, the text's start when it has none.
size_t wordStartOffset(std::string_view text, size_t wordsBefore) {
    size_t words = 0;
    bool inWord = false;
    size_t lastStart = 0;
    size_t offset = 0;
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        if (isPhoneticWordCharacter(character)) {
            if (!inWord) {
                if (words == wordsBefore) return offset;
                lastStart = offset;
            }
            inWord = true;
        } else if (inWord) {
            ++words;
            inWord = false;
        }
        offset += character.size();
    }
    return lastStart;
}

// The text under normalization and the places of the words that SSML overrides point at
// (ascending byte offsets), moved along with every rewrite.
struct TrackedText {
    std::string text;
    std::vector<size_t> positions;

    TrackedText(std::string initial, std::vector<size_t> ascendingPositions)
        : text(std::move(initial)), positions(std::move(ascendingPositions)) {}
    // The prepared text views `text` in place.
    TrackedText(const TrackedText&) = delete;
    TrackedText& operator=(const TrackedText&) = delete;

    // Most passes change nothing, so the text prepared for searching is kept until one does.
    const platform::text::SearchableText& searchable() {
        if (!prepared) prepared.emplace(text);
        return *prepared;
    }

    // Edits are ascending and do not overlap. A place inside a rewritten stretch moves to the
    // word of the replacement with as many words before it as the stretch had before the place.
    void apply(const std::vector<TextEdit>& edits) {
        if (edits.empty()) return;
        std::string out;
        out.reserve(text.size() + text.size() / 4);
        size_t copied = 0;
        size_t next = 0;
        for (const auto& edit : edits) {
            for (; next < positions.size() && positions[next] <= edit.begin; ++next)
                positions[next] = out.size() + (positions[next] - copied);
            out.append(text, copied, edit.begin - copied);
            for (; next < positions.size() && positions[next] < edit.end; ++next) {
                const std::string_view before = std::string_view(text).substr(edit.begin, positions[next] - edit.begin);
                const size_t wordsBefore = phoneticWordCounts(before, {before.size()}).front();
                positions[next] = out.size() + wordStartOffset(edit.replacement, wordsBefore);
            }
            out += edit.replacement;
            copied = edit.end;
        }
        for (; next < positions.size(); ++next) positions[next] = out.size() + (positions[next] - copied);
        out.append(text, copied);
        prepared.reset();
        text = std::move(out);
    }

private:
    std::optional<platform::text::SearchableText> prepared;
};

// Finds every match in the text as it stands, then replaces those for which `replace` gives a
// replacement; the others stay as they are.
template <typename Replace>
void replaceEachMatch(TrackedText& tracked, const RegularExpression& pattern, Replace replace) {
    std::vector<TextEdit> edits;
    const std::string_view text = tracked.text;
    for (const Match& match : pattern.matches(tracked.searchable())) {
        if (std::optional<std::string> replacement = replace(match, text))
            edits.push_back({match.range().begin, match.range().end, std::move(*replacement)});
    }
    tracked.apply(edits);
}

// ---- Words ----

// The integer's words, or its digits when the formatter gives none.
std::string spelledOut(int64_t n) { return spellOutFormatter().string(n).value_or(std::to_string(n)); }

// "3" and "14" read "three point one four": the integer part spelled out (nothing when empty, its
// digits when it does not parse), then every fraction digit on its own.
std::string decimalReading(std::string_view integerPart, std::string_view fraction) {
    std::string words;
    if (!integerPart.empty()) {
        const auto value = parseInteger(integerPart);
        words = value ? spelledOut(*value) : std::string(integerPart);
    }
    return words + " point " + SayAsInterpreter::digitWords(fraction);
}

std::string pluralize(std::string_view name) {
    const std::string word(name);
    if (word.ends_with("s") || word.ends_with("x") || word.ends_with("ch") || word.ends_with("sh")) return word + "es";
    if (word.size() > 1 && word.ends_with("y")) {
        const char before = word[word.size() - 2];
        if (std::string_view("aeiou").find(before) != std::string_view::npos) return word + "s";
        return word.substr(0, word.size() - 1) + "ies";
    }
    // Irregular: the suffix rules would say "foots".
    if (word.ends_with("foot")) return word.substr(0, word.size() - 4) + "feet";
    if (word.ends_with("f")) return word.substr(0, word.size() - 1) + "ves";
    if (word.ends_with("fe")) return word.substr(0, word.size() - 2) + "ves";
    return word + "s";
}

// ---- Passes ----

void replaceTypographicQuotes(std::string& text) {
    // U+2018 and U+2019 become "'", U+201C and U+201D '"'.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size()) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0x98 || third == 0x99 || third == 0x9C || third == 0x9D) {
                out += (third <= 0x99) ? '\'' : '"';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    text = std::move(out);
}

void processRanges(TrackedText& tracked) {
    const auto& pattern = patterns().range;
    replaceEachMatch(tracked, pattern, [&](const Match& match, std::string_view text) -> std::optional<std::string> {
        return pattern.replacement(match, text, "$1 to $2");
    });
}

// The amounts of money in the text: a sign and digits, with the fraction where a point and digits
// follow, and then the longest run of scale words ("$2 hundred thousand") that a word boundary
// ends. Where no boundary follows the number or any of its scale words, a fraction is left out
// ("$1.5x" gives "$1"), and without one there is no amount ("$5x"). The run is chained from
// single scale words: an expression that repeats them as a group keeps a backtracking state
// for each, and a long run would use up the search's stack.
std::vector<platform::text::Utf8Range> amountRanges(TrackedText& tracked) {
    const auto& searchable = tracked.searchable();
    const std::vector<Match> amounts = patterns().amount.matches(searchable);
    if (amounts.empty()) return {};
    const std::vector<Match> scaleWords = patterns().scaleWord.matches(searchable);
    std::vector<platform::text::Utf8Range> found;
    size_t next = 0;
    for (const Match& amount : amounts) {
        const size_t numberEnd = amount.range().end;
        std::optional<size_t> end;
        if (amount.range(2)) end = numberEnd;
        while (next < scaleWords.size() && scaleWords[next].range().begin < numberEnd) ++next;
        for (size_t runEnd = numberEnd; next < scaleWords.size() && scaleWords[next].range().begin == runEnd; ++next) {
            runEnd = scaleWords[next].range().end;
            if (scaleWords[next].range(1)) end = runEnd;
        }
        if (!end && amount.range(1)) end = amount.range(1)->begin;
        if (end) found.push_back({amount.range().begin, *end});
    }
    return found;
}

// Whole bills; bills and cents for one or two digits after the point (one digit counts tens of
// cents); a decimal amount for more digits or before scale words ("$3.5 billion"). Nothing for
// bills that do not parse.
std::optional<std::string> amountReading(std::string_view amount) {
    const Currency* currency = &currencies[0];
    for (const auto& candidate : currencies)
        if (amount.starts_with(candidate.symbol)) currency = &candidate;
    const std::string_view rest = amount.substr(currency->symbol.size());
    const size_t numberEnd = std::min(rest.find(' '), rest.size());
    const std::string_view number = rest.substr(0, numberEnd);
    const std::string_view scaleWords = rest.substr(numberEnd);  // " million", " hundred thousand", ...
    const size_t point = number.find('.');
    const std::string_view integerPart = number.substr(0, point);
    const auto bills = parseInteger(integerPart);
    if (!bills) return std::nullopt;
    const std::string pluralBill = std::string(currency->bill) + "s";
    const std::string billWords = spelledOut(*bills) + " " + (*bills == 1 ? std::string(currency->bill) : pluralBill);
    if (point == std::string_view::npos && scaleWords.empty()) return billWords;

    const std::string_view fraction = point == std::string_view::npos ? "" : number.substr(point + 1);
    const size_t fractionDigits = characterCount(fraction);
    if (!scaleWords.empty() || fractionDigits > 2) {
        const std::string count = fraction.empty() ? spelledOut(*bills) : decimalReading(integerPart, fraction);
        return count + std::string(scaleWords) + " " + pluralBill;
    }
    std::string words = billWords;
    const int64_t cents = parseInteger(fraction).value_or(0) * (fractionDigits == 1 ? 10 : 1);
    if (cents != 0) {
        const bool centTakesS = cents != 1 && currency->cent != "pence";
        words += " and " + spelledOut(cents) + " " + std::string(currency->cent) + (centTakesS ? "s" : "");
    }
    return words;
}

void processCurrencies(TrackedText& tracked) {
    std::vector<TextEdit> edits;
    for (const platform::text::Utf8Range& range : amountRanges(tracked)) {
        if (auto words = amountReading(std::string_view(tracked.text).substr(range.begin, range.size())))
            edits.push_back({range.begin, range.end, std::move(*words)});
    }
    tracked.apply(edits);
}

void processTimes(TrackedText& tracked) {
    replaceEachMatch(tracked, patterns().clockTime, [](const Match& match, std::string_view text) -> std::optional<std::string> {
        const std::string_view time = match.text(text);
        const size_t colon = time.find(':');
        const auto hour = parseInteger(time.substr(0, colon));
        const auto minute = parseInteger(time.substr(colon + 1));
        if (!hour || !minute) return std::nullopt;
        if (*minute == 0) return std::to_string(*hour) + " o'clock";
        if (*minute <= 9) return std::to_string(*hour) + " oh " + std::to_string(*minute);
        return std::to_string(*hour) + " " + std::to_string(*minute);
    });
}

// "%" after a number: "100%" and "100 %" read "100 percent", before the numbers are spelled out;
// a word or number written on after the sign stays a word of its own ("5%off", "15%68").
void processPercentages(TrackedText& tracked) {
    if (tracked.text.find('%') == std::string::npos) return;
    replaceEachMatch(tracked, patterns().percent, [](const Match& match, std::string_view text) -> std::optional<std::string> {
        std::string words = " percent";
        if (startsWithLetterOrDigit(text.substr(match.range().end))) words += ' ';
        return words;
    });
}

void processDecimalNumbers(TrackedText& tracked) {
    replaceEachMatch(tracked, patterns().decimal, [](const Match& match, std::string_view text) -> std::optional<std::string> {
        const std::string_view number = match.text(text);
        const size_t point = number.find('.');
        std::string words = decimalReading(number.substr(0, point), number.substr(point + 1));
        if (match.range(1)) words.erase(0, 1);  // " point": the blank only goes after a word
        if (match.range(2) || startsWithLetter(text.substr(match.range().end))) words += ' ';
        return words;
    });
}

// Where the run of white space that starts at `offset` ends.
size_t whiteSpaceEnd(std::string_view text, size_t offset) {
    for (size_t next = offset; offset < text.size(); offset = next) {
        if (!platform::text::isWhiteSpace(platform::text::nextScalar(text, next))) break;
    }
    return offset;
}

// A worded count is a run of number words, each followed by white space and the next one after
// nothing but white space, that has white space and then the unit after its last word (a unit is
// never a number word, so only the end of a whole run can take it). The runs are walked once,
// where a search for the whole count would walk the rest of a run again from every word of it.
template <typename Named>
void processWordedCounts(TrackedText& tracked, const UnitPatterns& unit, Named named) {
    const auto& searchable = tracked.searchable();
    const std::vector<Match> units = unit.afterWhiteSpace.matches(searchable);
    if (units.empty()) return;
    const std::vector<Match> words = patterns().numberWord.matches(searchable);
    const std::string_view text = tracked.text;
    std::vector<TextEdit> edits;
    size_t nextUnit = 0;
    for (size_t first = 0; first < words.size();) {
        size_t last = first;
        size_t runEnd = whiteSpaceEnd(text, words[last].range().end);
        while (last + 1 < words.size() && words[last + 1].range().begin == runEnd)
            runEnd = whiteSpaceEnd(text, words[++last].range().end);
        while (nextUnit < units.size() && units[nextUnit].range().begin < runEnd) ++nextUnit;
        if (nextUnit < units.size() && units[nextUnit].range().begin == runEnd) {
            const size_t begin = words[first].range().begin;
            const std::string_view count = text.substr(begin, words[last].range().end - begin);
            edits.push_back({begin, units[nextUnit].range().end, std::string(count) + " " + named(count == "one")});
        }
        first = last + 1;
    }
    tracked.apply(edits);
}

void processUnits(TrackedText& tracked) {
    for (const auto& unit : patterns().units) {
        const auto named = [&](bool isOne) { return (isOne || unit.isPlural) ? std::string(unit.name) : pluralize(unit.name); };
        replaceEachMatch(tracked, unit.digitCount, [&](const Match& match, std::string_view text) -> std::optional<std::string> {
            const std::string_view count = match.text(text, 1);
            const auto value = platform::text::parseDouble(count);
            return std::string(count) + " " + named(!value || *value == 1.0);
        });
        processWordedCounts(tracked, unit, named);
    }
}

void processCommonAbbreviations(TrackedText& tracked) {
    for (const auto& abbreviation : patterns().abbreviations) {
        replaceEachMatch(tracked, abbreviation.pattern, [&](const Match&, std::string_view) -> std::optional<std::string> {
            return std::string(abbreviation.expansion);
        });
    }
}

bool isPhoneticAlias(std::string_view alias) { return alias.size() > 1 && alias.front() == '/' && alias.back() == '/'; }

// Where the scalar that ends at `end` starts, no further back than `begin`.
size_t scalarStartBefore(std::string_view text, size_t begin, size_t end) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

// Where the run of white space that ends at `end` starts, looking no further back than `begin`.
size_t whiteSpaceStart(std::string_view text, size_t begin, size_t end) {
    while (end > begin) {
        const size_t start = scalarStartBefore(text, begin, end);
        size_t next = start;
        if (!platform::text::isWhiteSpace(platform::text::nextScalar(text, next)) || next != end) break;
        end = start;
    }
    return end;
}

// Bracket constructs are tried left to right and many openings can share one closing ")": these
// remember the last closer found and the white space before it, so that each stretch of text is
// read once however many openings come before its closer.
class NextCloser {
public:
    // The first closer at or after `from` (ascending over calls), asking `find` only when the
    // last one lies behind.
    template <typename Find>
    size_t at(size_t from, Find find) {
        if (!isKnown_ || from > closer_) {
            closer_ = find(from);
            isKnown_ = true;
        }
        return closer_;
    }

private:
    size_t closer_ = 0;
    bool isKnown_ = false;
};

class TrailingWhiteSpace {
public:
    // Where the white space before `end` starts, not before `from` (ascending for one `end`).
    size_t start(std::string_view text, size_t from, size_t end) {
        if (!isKnown_ || end != end_) {
            end_ = end;
            start_ = whiteSpaceStart(text, from, end);
            isKnown_ = true;
        }
        return std::max(start_, from);
    }

private:
    size_t end_ = 0;
    size_t start_ = 0;
    bool isKnown_ = false;
};

// Markdown aliases "[text](alias)": each whole construct and its alias, as a leftmost search for
// \[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\) finds them and its group 1 (lengths in scalars),
// without that search's backtracking through long aliases and runs of white space.
struct AliasMatch {
    size_t begin = 0;
    size_t end = 0;
    std::string_view alias;
};

std::vector<AliasMatch> aliasMatches(std::string_view text) {
    constexpr size_t maxTextScalars = 256;
    constexpr size_t maxAliasScalars = 512;
    constexpr size_t maxScalarBytes = 4;
    std::vector<AliasMatch> found;
    NextCloser closers;
    TrailingWhiteSpace beforeCloser;
    for (size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
        size_t close = open + 1;
        size_t textScalars = 0;
        while (close < text.size() && text[close] != ']' && text[close] != '[' && textScalars <= maxTextScalars) {
            platform::text::nextScalar(text, close);
            ++textScalars;
        }
        if (close + 1 >= text.size() || text[close] != ']' || text[close + 1] != '(' || textScalars == 0 ||
            textScalars > maxTextScalars)
            continue;
        const size_t inner = close + 2;
        const size_t closer =
            closers.at(inner, [&](size_t from) { return std::min(text.find(')', from), text.size()); });
        if (closer == text.size()) break;  // no ")" after this opening, nor after any later one
        if (closer == inner) continue;
        size_t aliasBegin = whiteSpaceEnd(text, inner);
        size_t aliasEnd = beforeCloser.start(text, inner, closer);
        if (aliasBegin >= aliasEnd) {
            // All white space: the search gives its last scalar back to the alias.
            aliasEnd = closer;
            aliasBegin = scalarStartBefore(text, inner, closer);
        } else if (aliasEnd - aliasBegin > maxAliasScalars) {
            if (aliasEnd - aliasBegin > maxAliasScalars * maxScalarBytes) continue;
            size_t scalars = 0;
            for (size_t i = aliasBegin; i < aliasEnd; ++scalars) platform::text::nextScalar(text, i);
            if (scalars > maxAliasScalars) continue;
        }
        found.push_back({open, closer + 1, text.substr(aliasBegin, aliasEnd - aliasBegin)});
        open = closer;
    }
    return found;
}

void processAliasReplacement(TrackedText& tracked) {
    if (tracked.text.find('[') == std::string::npos || tracked.text.find("](") == std::string::npos) return;
    std::vector<TextEdit> edits;
    for (const AliasMatch& match : aliasMatches(tracked.text)) {
        const std::string_view alias = platform::text::trimmed(match.alias, ScalarSet::whitespacesAndNewlines);
        if (isPhoneticAlias(alias)) continue;  // a phonetic span, read later
        edits.push_back({match.begin, match.end, std::string(alias)});
    }
    tracked.apply(edits);
}

void spellOutWholeNumbers(TrackedText& tracked) {
    replaceEachMatch(tracked, patterns().wholeNumber, [](const Match& match, std::string_view text) -> std::optional<std::string> {
        const auto value = parseInteger(match.text(text));
        if (!value) return std::nullopt;
        return spelledOut(*value);
    });
}

// ---- Markdown phonetic spans ----

struct PhoneticSpan {
    std::string word;
    TtsPhoneticOverride phoneticOverride;
    size_t nextCharacter = 0;  // index of the character just past the span
};

std::pair<std::vector<std::string>, std::vector<std::string>> tokenizePhonemeString(std::string_view raw) {
    std::vector<std::string> tokens;
    std::string token;
    for (size_t i = 0; i < raw.size();) {
        const size_t start = i;
        if (platform::text::isWhiteSpace(platform::text::nextScalar(raw, i))) {
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
        } else {
            token.append(raw.substr(start, i - start));
        }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return {std::move(tokens), phonemeScalarTokens(raw)};
}

// The ")" characters of one text, asked for by openings from left to right.
struct SpanClosers {
    NextCloser closer;
    TrailingWhiteSpace beforeCloser;
};

// "[word](/phonemes/)" starting at the character `open`, a "[", of the text's characters; spans
// are tried in text order with the same closers.
std::optional<PhoneticSpan> parsePhoneticSpan(std::string_view text, const std::vector<std::string_view>& characters,
                                              size_t open, SpanClosers& closers) {
    size_t close = open + 1;
    while (close < characters.size() && characters[close] != "]") {
        if (characters[close] == "[") return std::nullopt;
        ++close;
    }
    if (close + 1 >= characters.size() || characters[close + 1] != "(") return std::nullopt;
    const size_t end = closers.closer.at(close + 2, [&](size_t from) {
        while (from < characters.size() && characters[from] != ")") ++from;
        return from;
    });
    if (end >= characters.size()) return std::nullopt;
    const auto offset = [&](size_t character) {
        return static_cast<size_t>(characters[character].data() - text.data());
    };

    const auto joinedRange = [&](size_t first, size_t last) {
        if (first >= last) return std::string_view();
        return std::string_view(characters[first].data(),
                                static_cast<size_t>(characters[last - 1].data() + characters[last - 1].size() -
                                                    characters[first].data()));
    };
    // Trailing white space is dropped once for every span that ends at this ")".
    const size_t innerBegin = offset(close + 2);
    const size_t innerEnd = closers.beforeCloser.start(text, innerBegin, offset(end));
    const std::string_view inner =
        platform::text::trimmed(text.substr(innerBegin, innerEnd - innerBegin), ScalarSet::whitespacesAndNewlines);
    if (!isPhoneticAlias(inner)) return std::nullopt;
    const std::string_view raw =
        platform::text::trimmed(inner.substr(1, inner.size() - 2), ScalarSet::whitespacesAndNewlines);
    if (raw.empty()) return std::nullopt;
    auto [tokens, scalarTokens] = tokenizePhonemeString(raw);
    if (tokens.empty() && scalarTokens.empty()) return std::nullopt;
    std::string word =
        platform::text::nfc(platform::text::trimmed(joinedRange(open + 1, close), ScalarSet::whitespacesAndNewlines));
    TtsPhoneticOverride phoneticOverride{0, std::move(tokens), std::move(scalarTokens), std::string(raw), word};
    return PhoneticSpan{std::move(word), std::move(phoneticOverride), end + 1};
}

bool isMarksOnly(std::string_view character) {
    for (size_t i = 0; i < character.size();) {
        if (!platform::text::isMark(platform::text::generalCategory(platform::text::nextScalar(character, i))))
            return false;
    }
    return true;
}

// Replaces every phonetic span by its word and makes an override for it, numbering words as it goes.
std::vector<TtsPhoneticOverride> processPhoneticReplacement(TrackedText& tracked) {
    std::vector<TtsPhoneticOverride> overrides;
    if (tracked.text.find('[') == std::string::npos) return overrides;
    const std::string_view text = tracked.text;
    const std::vector<std::string_view> characters = platform::text::graphemeClusters(text);
    SpanClosers closers;
    std::vector<TextEdit> edits;
    int wordIndex = 0;
    bool inWord = false;
    // True for a word character.
    const auto classify = [&](std::string_view character) {
        if (isPhoneticWordCharacter(character)) {
            inWord = true;
            return true;
        }
        if (inWord && !isMarksOnly(character)) {
            ++wordIndex;
            inWord = false;
        }
        return false;
    };
    for (size_t i = 0; i < characters.size();) {
        if (characters[i] == "[") {
            if (auto span = parsePhoneticSpan(text, characters, i, closers); span && !span->word.empty()) {
                // The word is read as the chunker reads the text: written into a word ("hello[world](...)"
                // gives "helloworld"), it is part of that word, and the override goes to the word of
                // its first word character; without any, to the word after it.
                std::optional<int> spanWordIndex;
                for (const std::string_view character : platform::text::graphemeClusters(span->word)) {
                    if (classify(character) && !spanWordIndex) spanWordIndex = wordIndex;
                }
                span->phoneticOverride.wordIndex = spanWordIndex.value_or(inWord ? wordIndex + 1 : wordIndex);
                overrides.push_back(std::move(span->phoneticOverride));
                const size_t begin = static_cast<size_t>(characters[i].data() - text.data());
                const size_t end = span->nextCharacter < characters.size()
                                       ? static_cast<size_t>(characters[span->nextCharacter].data() - text.data())
                                       : text.size();
                edits.push_back({begin, end, std::move(span->word)});
                i = span->nextCharacter;
                continue;
            }
        }
        classify(characters[i]);
        ++i;
    }
    tracked.apply(edits);
    return overrides;
}

// Merged by word index; of two overrides of one word the SSML one comes first.
std::vector<TtsPhoneticOverride> mergePhoneticOverrides(std::vector<TtsPhoneticOverride> ssmlOverrides,
                                                        std::vector<TtsPhoneticOverride> markdownOverrides) {
    if (ssmlOverrides.empty()) return markdownOverrides;
    if (markdownOverrides.empty()) return ssmlOverrides;
    std::vector<TtsPhoneticOverride> merged;
    merged.reserve(ssmlOverrides.size() + markdownOverrides.size());
    std::merge(std::make_move_iterator(ssmlOverrides.begin()), std::make_move_iterator(ssmlOverrides.end()),
               std::make_move_iterator(markdownOverrides.begin()), std::make_move_iterator(markdownOverrides.end()),
               std::back_inserter(merged),
               [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return merged;
}

}  // namespace ttsnorm
}  // namespace

TtsPreprocessingResult TtsTextPreprocessor::preprocessDetailed(std::string_view input) {
    using namespace ttsnorm;
    std::string text = platform::text::isValidUtf8(input) ? std::string(input) : platform::text::repairUtf8(input);
    replaceTypographicQuotes(text);

    // The SSML overrides' words are followed through every later rewrite by their byte offsets
    // (kept ascending, with each override's slot), and numbered in the final text.
    SSMLProcessor::LocatedResult ssml = SSMLProcessor::processLocated(text);
    std::vector<TtsPhoneticOverride> ssmlOverrides = std::move(ssml.result.phoneticOverrides);
    std::vector<size_t> slotOrder(ssml.positions.size());
    std::iota(slotOrder.begin(), slotOrder.end(), size_t{0});
    std::stable_sort(slotOrder.begin(), slotOrder.end(),
                     [&](size_t a, size_t b) { return ssml.positions[a] < ssml.positions[b]; });
    std::vector<size_t> positions;
    for (const size_t slot : slotOrder) positions.push_back(ssml.positions[slot]);
    TrackedText tracked(std::move(ssml.result.text), std::move(positions));

    replaceEachMatch(tracked, patterns().thousandsSeparator,
                     [](const Match&, std::string_view) -> std::optional<std::string> { return std::string(); });
    processRanges(tracked);
    processCurrencies(tracked);
    processTimes(tracked);
    processPercentages(tracked);
    processDecimalNumbers(tracked);
    processUnits(tracked);
    processCommonAbbreviations(tracked);
    processAliasReplacement(tracked);
    spellOutWholeNumbers(tracked);
    std::vector<TtsPhoneticOverride> markdownOverrides = processPhoneticReplacement(tracked);

    const std::vector<size_t> wordCounts = phoneticWordCounts(tracked.text, tracked.positions);
    for (size_t k = 0; k < slotOrder.size(); ++k) ssmlOverrides[slotOrder[k]].wordIndex = static_cast<int>(wordCounts[k]);
    std::stable_sort(ssmlOverrides.begin(), ssmlOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });

    return {std::move(tracked.text), mergePhoneticOverrides(std::move(ssmlOverrides), std::move(markdownOverrides))};
}

}  // namespace tessaro
