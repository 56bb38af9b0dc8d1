/*
 * Turns numbers, lists and byte counts into text for messages without depending on the process
 * locale. describe starts from the shortest round-trip scientific digits of to_chars and reshapes
 * them into fixed or exponent form. formatC switches only the calling thread to a cached C locale
 * around vsnprintf. describeList joins values, with describeQuoted escaping each string element,
 * and formatByteCount scales through units before formatting with formatC.
 */
#include "platform/foundation/TextFormat.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace platform::foundation {

namespace {

// Example: 16000.0 gives "1.6e+04", so digits is "16" and exponent is 4; integerDigits is 5, so
// the result is "16000" padded, then ".0". 0.00015 gives "1.5e-04" and becomes "0." + "000" +
// "15".
template <typename T>
std::string describeFloating(T value, T exponentFormFrom) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero returns early so it keeps its sign and a decimal in fixed form.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const auto ePos = text.find('e');
    const int exponent = std::stoi(text.substr(ePos + 1));
    std::string digits = text.substr(0, ePos);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point

    const T magnitude = std::fabs(value);
    // Example: 1e-5 is below 1e-4, so digits "1" becomes mantissa "1" and the exponent -5 becomes
    // "e-05".
    if (magnitude < static_cast<T>(1e-4) || magnitude >= exponentFormFrom) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) mantissa += "." + digits.substr(1);
        char expText[16];
        // The exponent always shows its sign and at least two digits.
        std::snprintf(expText, sizeof expText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return sign + mantissa + expText;
    }
    if (exponent >= 0) {
        const size_t integerDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            return sign + digits + std::string(integerDigits - digits.size(), '0') + ".0";
        }
        // Example: 1.0000625 has digits "10000625" and exponent 0, giving "1" + "." + "0000625".
        return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
    }
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
}

locale_t cLocale() {
    // Created once on first use and then shared by every thread; it is never freed.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

template <typename Integer>
std::string describeIntegers(const std::vector<Integer>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

}  // namespace

std::string describe(double value) { return describeFloating<double>(value, 9007199254740992.0); }

std::string describe(float value) { return describeFloating<float>(value, 16777216.0f); }

std::string formatC(const char* format, ...) {
    // uselocale is per thread, so other threads' formatting is untouched.
    const locale_t previous = uselocale(cLocale());
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This first pass only measures the output, on a copy, because a va_list cannot be reused once
    // it has been consumed.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (length > 0) {
        // One extra byte leaves room for the terminator that vsnprintf writes; the next resize
        // trims it off.
        out.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(length));
    }
    va_end(args);
    // The previous locale is restored before returning, so the thread's own setting survives the
    // call.
    uselocale(previous);
    return out;
}

std::string describeList(const std::vector<int>& values) { return describeIntegers(values); }
std::string describeList(const std::vector<int64_t>& values) { return describeIntegers(values); }
std::string describeList(const std::vector<size_t>& values) { return describeIntegers(values); }

std::string describeQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Other control characters as a scalar escape, so a text never breaks a log line.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += formatC("\\u{%X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string describeList(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += describeQuoted(values[i]);
    }
    return out + "]";
}

std::string formatByteCount(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    // KB without a fraction, MB with one digit, GB and above with two; trailing zeros dropped.
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // unit stops at 5, so the index never runs past "EB" even for the largest counts.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    const int fractionDigits = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    // Example: 1572864 bytes divides to 1536, then to 1.5 with unit 1, so "%.1f" gives "1.5 MB".
    // 16384 bytes gives 16.0 with unit 0, so "%.0f" gives "16 KB".
    std::string text = formatC("%.*f", fractionDigits, value);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + units[unit];
}

}  // namespace platform::foundation
