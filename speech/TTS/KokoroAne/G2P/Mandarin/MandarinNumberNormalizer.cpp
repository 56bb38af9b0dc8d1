#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Utf8.h"

namespace tessaro {
namespace {

using Captures = std::vector<std::string_view>;
using Reading = MandarinNumberNormalizer::Reading;

constexpr std::string_view yi = "一";

// Writes one rule's replacement: the captures (whole match first; a group that took no part is
// empty), the text after the match, and the reading being built.
using NumberTransform = std::function<void(const Captures&, std::string_view, Reading&)>;
// Every non-overlapping match of a rule, leftmost first, as its captures: views into the text.
using NumberFinder = std::function<std::vector<Captures>(std::string_view)>;

struct NumberRule {
    NumberFinder find;
    NumberTransform transform;
};

// Base 10, ASCII digits only, an optional leading "+" or "-", no overflow.
std::optional<int64_t> parseInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A digit-by-digit reading: every 一 in it keeps tone 1.
void appendDigitReading(Reading& out, std::string_view text) {
    for (size_t at = text.find(yi); at != std::string_view::npos; at = text.find(yi, at + yi.size())) {
        out.keepsToneAt.push_back(out.text.size() + at);
    }
    out.text += text;
}

// One four-digit group; a 1 in the tens of the highest group is read 十, not 一十.
std::string fourDigitChunk(int64_t value, bool isHighest) {
    const auto& digits = MandarinNumberNormalizer::digits;
    if (value == 0) return {};
    const int64_t thousands = value / 1000;
    const int64_t hundreds = value / 100 % 10;
    const int64_t tens = value / 10 % 10;
    const int64_t units = value % 10;
    std::string out;
    if (value >= 1000) (out += digits[thousands]) += "千";
    if (hundreds >= 1) {
        (out += digits[hundreds]) += "百";
    } else if (value >= 1000 && (tens >= 1 || units >= 1)) {
        out += "零";
    }
    if (tens >= 1) {
        if (value < 100 && tens == 1 && isHighest) out += "十";
        else (out += digits[tens]) += "十";
    } else if (value >= 100 && hundreds >= 1 && units >= 1) {
        out += "零";
    }
    if (units >= 1) out += digits[units];
    return out;
}

// The reading of a whole number. A 一 that ends a four-digit group keeps tone 1 (十一, 十一万,
// 一万零一): it closes a number or a group before its unit. A 一 that opens the reading (一万,
// 一百) is read as the written 一, unless it is the whole reading and the caller says a lone 一
// keeps tone 1. A reading digit by digit keeps every 一.
void appendCardinal(Reading& out, int64_t value, bool isLoneOneKept) {
    if (value == 0) {
        out.text += "零";
        return;
    }
    if (value < 0) {
        out.text += "负";
        // The smallest value has no positive counterpart: its magnitude has five groups, which
        // are read digit by digit anyway.
        if (value == std::numeric_limits<int64_t>::min()) {
            appendDigitReading(out, MandarinNumberNormalizer::digitString(std::to_string(value).substr(1)));
        } else {
            appendCardinal(out, -value, isLoneOneKept);
        }
        return;
    }

    std::vector<int64_t> groups;
    for (int64_t rest = value; rest > 0; rest /= 10000) groups.push_back(rest % 10000);
    if (groups.size() > MandarinNumberNormalizer::groupUnits.size()) {
        appendDigitReading(out, MandarinNumberNormalizer::digitString(std::to_string(value)));
        return;
    }

    const size_t start = out.text.size();
    bool isFirstWritten = true;
    for (size_t k = groups.size(); k-- > 0;) {
        if (groups[k] == 0) continue;
        if (!isFirstWritten && groups[k] < 1000) out.text += "零";
        out.text += fourDigitChunk(groups[k], isFirstWritten);
        const bool isOpening = out.text.size() - start == yi.size();
        if (groups[k] % 10 == 1 && (!isOpening || (k == 0 && isLoneOneKept))) {
            out.keepsToneAt.push_back(out.text.size() - yi.size());
        }
        out.text += MandarinNumberNormalizer::groupUnits[k];
        isFirstWritten = false;
    }
}

// A whole number, or the text unchanged when it does not parse.
void appendWhole(Reading& out, std::string_view digits, bool isLoneOneKept) {
    if (const auto value = parseInt64(digits)) appendCardinal(out, *value, isLoneOneKept);
    else out.text += digits;
}

// A decimal number: the integer part as a number (digit by digit when it does not fit), then
// "点" and the fraction digit by digit, without its trailing zeros; a lone 一 before the point
// ends a number group and keeps tone 1.
void appendDecimal(Reading& out, std::string_view text, bool isLoneOneKept) {
    const size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    const bool hasFraction = !fraction.empty() && fraction != "0";
    if (const auto value = parseInt64(integerPart)) {
        appendCardinal(out, *value, isLoneOneKept || hasFraction);
    } else {
        appendDigitReading(out, MandarinNumberNormalizer::digitString(integerPart));
    }
    if (!hasFraction) return;
    out.text += "点";
    appendDigitReading(out, MandarinNumberNormalizer::digitString(fraction));
}

// The end of the run of decimal digits (category Nd, as \d) that starts at `at`; `at` itself
// when none does.
size_t digitRunEnd(std::string_view text, size_t at) {
    while (at < text.size()) {
        size_t next = at;
        if (platform::text::generalCategory(platform::text::nextScalar(text, next)) !=
            platform::text::GeneralCategory::decimalNumber) {
            break;
        }
        at = next;
    }
    return at;
}

// The end of \d+(?:\.\d+)? whose first run ends at runEnd.
size_t withFractionEnd(std::string_view text, size_t runEnd) {
    if (runEnd < text.size() && text[runEnd] == '.') {
        const size_t fractionEnd = digitRunEnd(text, runEnd + 1);
        if (fractionEnd > runEnd + 1) return fractionEnd;
    }
    return runEnd;
}

std::string_view between(std::string_view text, size_t begin, size_t end) { return text.substr(begin, end - begin); }

// Whether a whole number stands right before the unit of a date or clock field: a month (月),
// a day (日, 号) or an hour (点). 日元 is the yen: the number before it counts money.
bool isBeforeFieldUnit(std::string_view after) {
    constexpr std::array<std::string_view, 4> fieldUnits = {"月", "日", "号", "点"};
    if (after.starts_with("日元")) return false;
    return std::any_of(fieldUnits.begin(), fieldUnits.end(),
                       [&](std::string_view unit) { return after.starts_with(unit); });
}

// The rules whose runs of digits are unbounded are found by one walk over the text instead of a
// regular expression, whose backtracking costs the square of a long run and whose stack a long
// enough run overflows. Their matches are the patterns' own: a match of \d+ followed by a
// point, a slash or a sign can only begin where a maximal run of digits begins, and it never
// gives back part of a run, since no digit can take the place of what follows it.
// matchAt(begin, end) answers the match starting at the run [begin, end), if any.
template <typename MatchAt>
std::vector<Captures> findAtDigitRuns(std::string_view text, const MatchAt& matchAt) {
    std::vector<Captures> found;
    size_t i = 0;
    while (i < text.size()) {
        const size_t runEnd = digitRunEnd(text, i);
        if (runEnd == i) {
            platform::text::nextScalar(text, i);
            continue;
        }
        std::optional<Captures> match = matchAt(i, runEnd);
        if (!match) {
            i = runEnd;
            continue;
        }
        i = static_cast<size_t>(match->front().data() + match->front().size() - text.data());
        found.push_back(std::move(*match));
    }
    return found;
}

// A sign, then \d+(?:\.\d+)?: the amounts.
NumberFinder amountFinder(std::vector<std::string_view> signs) {
    return [signs = std::move(signs)](std::string_view text) {
        std::vector<Captures> found;
        size_t i = 0;
        while (i < text.size()) {
            const auto sign = std::find_if(signs.begin(), signs.end(),
                                           [&](std::string_view s) { return text.substr(i).starts_with(s); });
            const size_t runStart = sign == signs.end() ? i : i + sign->size();
            const size_t runEnd = sign == signs.end() ? runStart : digitRunEnd(text, runStart);
            if (runEnd == runStart) {
                platform::text::nextScalar(text, i);
                continue;
            }
            const size_t end = withFractionEnd(text, runEnd);
            found.push_back({between(text, i, end), between(text, runStart, end)});
            i = end;
        }
        return found;
    };
}

NumberFinder patternFinder(std::string_view pattern) {
    std::shared_ptr<const platform::text::RegularExpression> expression;
    try {
        expression = std::make_shared<const platform::text::RegularExpression>(pattern);
    } catch (const std::exception&) {
        assert(!"MandarinNumberNormalizer: invalid regex");
        throw;
    }
    return [expression](std::string_view text) {
        std::vector<Captures> found;
        for (const auto& match : expression->matches(text)) {
            Captures captures;
            for (size_t group = 0; group <= match.groupCount(); ++group) captures.push_back(match.text(text, group));
            found.push_back(std::move(captures));
        }
        return found;
    };
}

const std::vector<NumberRule>& pipeline() {
    using Normalizer = MandarinNumberNormalizer;
    const auto year = [](Reading& out, std::string_view digits) {
        appendDigitReading(out, Normalizer::digitString(digits));
        out.text += "年";
    };
    // Month, day, hour, minute and second: a lone 一 keeps tone 1 there.
    const auto field = [](Reading& out, std::string_view digits, std::string_view unit) {
        appendWhole(out, digits, true);
        out.text += unit;
    };
    const auto date = [=](const Captures& g, std::string_view, Reading& out) {
        year(out, g[1]);
        field(out, g[2], "月");
        field(out, g[3], "日");
    };
    const auto amount = [](std::string unit) {
        return [unit = std::move(unit)](const Captures& g, std::string_view, Reading& out) {
            appendDecimal(out, g[1], false);
            out.text += unit;
        };
    };
    // Built once: the rules are fixed. The patterns of the date and time rules have bounded runs.
    static const std::vector<NumberRule> rules = [&] {
        std::vector<NumberRule> list;
        list.push_back({patternFinder(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])"), date});
        list.push_back({patternFinder(R"((\d{4})年(\d{1,2})月)"), [=](const Captures& g, std::string_view, Reading& out) {
                            year(out, g[1]);
                            field(out, g[2], "月");
                        }});
        list.push_back({patternFinder(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)"), date});
        list.push_back({patternFinder(R"((\d{4})年)"),
                        [=](const Captures& g, std::string_view, Reading& out) { year(out, g[1]); }});
        list.push_back({patternFinder(R"((\d{1,2}):(\d{2}):(\d{2}))"),
                        [=](const Captures& g, std::string_view, Reading& out) {
                            field(out, g[1], "点");
                            field(out, g[2], "分");
                            field(out, g[3], "秒");
                        }});
        list.push_back({patternFinder(R"((\d{1,2}):(\d{2}))"), [=](const Captures& g, std::string_view, Reading& out) {
                            field(out, g[1], "点");
                            field(out, g[2], "分");
                        }});
        list.push_back({amountFinder({"\u00A5", "\uFFE5"}), amount("元")});
        list.push_back({amountFinder({"$"}), amount("美元")});
        list.push_back({amountFinder({"\u20AC"}), amount("欧元")});
        list.push_back({amountFinder({"\u00A3"}), amount("英镑")});
        // (\d+(?:\.\d+)?)%
        list.push_back({[](std::string_view text) {
                            return findAtDigitRuns(text, [&](size_t begin, size_t runEnd) -> std::optional<Captures> {
                                const size_t end = withFractionEnd(text, runEnd);
                                if (end >= text.size() || text[end] != '%') return std::nullopt;
                                return Captures{between(text, begin, end + 1), between(text, begin, end)};
                            });
                        },
                        [](const Captures& g, std::string_view, Reading& out) {
                            out.text += "百分之";
                            appendDecimal(out, g[1], true);
                        }});
        // (\d+)/(\d+)
        list.push_back({[](std::string_view text) {
                            return findAtDigitRuns(text, [&](size_t begin, size_t runEnd) -> std::optional<Captures> {
                                if (runEnd >= text.size() || text[runEnd] != '/') return std::nullopt;
                                const size_t end = digitRunEnd(text, runEnd + 1);
                                if (end == runEnd + 1) return std::nullopt;
                                return Captures{between(text, begin, end), between(text, begin, runEnd),
                                                between(text, runEnd + 1, end)};
                            });
                        },
                        [](const Captures& g, std::string_view, Reading& out) {
                            appendWhole(out, g[2], false);
                            out.text += "分之";
                            appendWhole(out, g[1], true);
                        }});
        // \d+\.\d+
        list.push_back({[](std::string_view text) {
                            return findAtDigitRuns(text, [&](size_t begin, size_t runEnd) -> std::optional<Captures> {
                                const size_t end = withFractionEnd(text, runEnd);
                                if (end == runEnd) return std::nullopt;
                                return Captures{between(text, begin, end)};
                            });
                        },
                        [](const Captures& g, std::string_view, Reading& out) { appendDecimal(out, g[0], false); }});
        // \d+
        list.push_back({[](std::string_view text) {
                            return findAtDigitRuns(text, [&](size_t begin, size_t runEnd) -> std::optional<Captures> {
                                return Captures{between(text, begin, runEnd)};
                            });
                        },
                        [](const Captures& g, std::string_view after, Reading& out) {
                            appendWhole(out, g[0], isBeforeFieldUnit(after));
                        }});
        return list;
    }();
    return rules;
}

// Every match of the rule in the text as it stands, replaced left to right; replacements are
// not searched again. The marks of the text kept move with it.
Reading applyRule(const NumberRule& rule, Reading&& in) {
    const std::vector<Captures> matches = rule.find(in.text);
    if (matches.empty()) return std::move(in);
    Reading out;
    out.text.reserve(in.text.size());
    size_t copied = 0;
    size_t mark = 0;
    const auto copyUpTo = [&](size_t end) {
        for (; mark < in.keepsToneAt.size() && in.keepsToneAt[mark] < end; ++mark) {
            if (in.keepsToneAt[mark] >= copied) out.keepsToneAt.push_back(in.keepsToneAt[mark] - copied + out.text.size());
        }
        out.text.append(in.text, copied, end - copied);
    };
    for (const Captures& match : matches) {
        const auto begin = static_cast<size_t>(match.front().data() - in.text.data());
        const size_t end = begin + match.front().size();
        copyUpTo(begin);
        rule.transform(match, std::string_view(in.text).substr(end), out);
        copied = end;
    }
    copyUpTo(in.text.size());
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) { return normalizeMarkingTones(text).text; }

MandarinNumberNormalizer::Reading MandarinNumberNormalizer::normalizeMarkingTones(std::string_view text) {
    Reading reading{std::string(text), {}};
    for (const auto& rule : pipeline()) reading = applyRule(rule, std::move(reading));
    return reading;
}

std::string MandarinNumberNormalizer::cardinal(int64_t value) {
    Reading reading;
    appendCardinal(reading, value, false);
    return std::move(reading.text);
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    Reading reading;
    appendDecimal(reading, text, false);
    return reading.text;
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        size_t i = 0;
        const char32_t scalar = platform::text::nextScalar(character, i);
        if (i == character.size()) {
            // A whole numeric value of 0 to 9: a decimal digit of any script.
            const auto value = platform::text::numericValue(scalar);
            if (value && *value >= 0 && *value <= 9 && *value == static_cast<double>(static_cast<int>(*value))) {
                out += digits[static_cast<size_t>(*value)];
                continue;
            }
        }
        if (character == "-") out += "负";
        else if (character == ".") out += "点";
    }
    return out;
}

}  // namespace tessaro
