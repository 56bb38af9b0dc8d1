#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"

#include <cassert>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Utf8.h"

namespace tessaro {
namespace {

using Captures = std::vector<std::string_view>;

struct NumberRule {
    platform::text::RegularExpression expression;
    std::function<std::string(const Captures&)> transform;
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

std::string intToHanzi(std::string_view text) {
    const auto value = parseInt64(text);
    return value ? MandarinNumberNormalizer::cardinal(*value) : std::string(text);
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

const std::vector<NumberRule>& pipeline() {
    using Normalizer = MandarinNumberNormalizer;
    const auto date = [](const Captures& g) {
        return Normalizer::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
    };
    const auto amount = [](std::string unit) {
        return [unit = std::move(unit)](const Captures& g) { return Normalizer::decimal(g[1]) + unit; };
    };
    const auto rule = [](std::string_view pattern, std::function<std::string(const Captures&)> transform) {
        try {
            return NumberRule{platform::text::RegularExpression(pattern), std::move(transform)};
        } catch (const std::exception&) {
            assert(!"MandarinNumberNormalizer: invalid regex");
            throw;
        }
    };
    // Compiled once: the patterns are fixed.
    static const std::vector<NumberRule> rules = [&] {
        std::vector<NumberRule> list;
        list.push_back(rule(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date));
        list.push_back(rule(R"((\d{4})年(\d{1,2})月)", [](const Captures& g) {
            return Normalizer::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月";
        }));
        list.push_back(rule(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date));
        list.push_back(rule(R"((\d{4})年)", [](const Captures& g) { return Normalizer::digitString(g[1]) + "年"; }));
        list.push_back(rule(R"((\d{1,2}):(\d{2}):(\d{2}))", [](const Captures& g) {
            return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
        }));
        list.push_back(rule(R"((\d{1,2}):(\d{2}))", [](const Captures& g) {
            return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分";
        }));
        list.push_back(rule(R"([¥￥](\d+(?:\.\d+)?))", amount("元")));
        list.push_back(rule(R"(\$(\d+(?:\.\d+)?))", amount("美元")));
        list.push_back(rule(R"(€(\d+(?:\.\d+)?))", amount("欧元")));
        list.push_back(rule(R"(£(\d+(?:\.\d+)?))", amount("英镑")));
        list.push_back(rule(R"((\d+(?:\.\d+)?)%)", [](const Captures& g) { return "百分之" + Normalizer::decimal(g[1]); }));
        list.push_back(rule(R"((\d+)/(\d+))", [](const Captures& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }));
        list.push_back(rule(R"(\d+\.\d+)", [](const Captures& g) { return Normalizer::decimal(g[0]); }));
        list.push_back(rule(R"(\d+)", [](const Captures& g) { return intToHanzi(g[0]); }));
        return list;
    }();
    return rules;
}

// Every match of the rule in the text as it stands, replaced left to right; replacements are
// not searched again.
std::string applyRule(const NumberRule& rule, const std::string& text) {
    const auto matches = rule.expression.matches(text);
    if (matches.empty()) return text;
    std::string out;
    size_t copied = 0;
    Captures captures;
    for (const auto& match : matches) {
        out.append(text, copied, match.range().begin - copied);
        captures.clear();
        for (size_t group = 0; group <= match.groupCount(); ++group) captures.push_back(match.text(text, group));
        out += rule.transform(captures);
        copied = match.range().end;
    }
    out.append(text, copied);
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string result(text);
    for (const auto& rule : pipeline()) result = applyRule(rule, result);
    return result;
}

std::string MandarinNumberNormalizer::cardinal(int64_t value) {
    if (value == 0) return "零";
    // The smallest value has no positive counterpart: its magnitude has five groups, which are
    // read digit by digit anyway.
    if (value == std::numeric_limits<int64_t>::min()) return "负" + digitString(std::to_string(value).substr(1));
    if (value < 0) return "负" + cardinal(-value);

    std::vector<int64_t> groups;
    for (int64_t rest = value; rest > 0; rest /= 10000) groups.push_back(rest % 10000);
    if (groups.size() > groupUnits.size()) return digitString(std::to_string(value));

    std::string out;
    bool isFirstWritten = true;
    for (size_t k = groups.size(); k-- > 0;) {
        if (groups[k] == 0) continue;
        if (!isFirstWritten && groups[k] < 1000) out += "零";
        out += fourDigitChunk(groups[k], isFirstWritten);
        out += groupUnits[k];
        isFirstWritten = false;
    }
    return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    const auto integerValue = parseInt64(integerPart);
    const std::string integerReading = integerValue ? cardinal(*integerValue) : digitString(integerPart);
    if (point == std::string_view::npos) return integerReading;

    std::string_view fraction = text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return integerReading;
    return integerReading + "点" + digitString(fraction);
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
