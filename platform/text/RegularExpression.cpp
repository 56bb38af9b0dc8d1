/*
 * Wraps ICU regular expressions for UTF-8 text. SearchableText converts a text once to UTF-16 and
 * keeps a table back to byte offsets; RegularExpression compiles a pattern once. Every search goes
 * through forEachMatch, which makes a fresh matcher, turns each ICU match into a Match of byte
 * ranges and hands it to a visitor that may stop the search. matches collects every result,
 * firstMatch stops after one, and replacingMatches splices expanded templates between the
 * untouched stretches of text.
 */
#include "platform/text/RegularExpression.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <unicode/regex.h>

#include "platform/foundation/PlatformError.h"
#include "platform/text/IcuString.h"
#include "platform/text/Utf8.h"

namespace platform::text {
namespace {

// The other platform reports a pattern that does not compile as a formatting error.
constexpr int64_t formattingErrorCode = 2048;

thread_local uint64_t searchesStartedOnThisThread = 0;

// Only an error status throws, as std::runtime_error naming the step and ICU's error name; warning
// statuses pass.
void throwIfFailed(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

}  // namespace

// The text in UTF-16, which runs ICU's fast matching path, and the way back from UTF-16 indices to
// byte offsets (the same numbers for ASCII text).
struct SearchableText::Impl {
    std::string_view text;
    std::u16string units;
    std::vector<uint32_t> byteOffsets;  // per unit, and one for the end; empty for ASCII
    icu::UnicodeString unicode;

    explicit Impl(std::string_view utf8) : text(utf8) {
        // ICU indexes a UnicodeString with int32_t, and the units never outnumber the bytes, so
        // capping the bytes keeps every unit index in range.
        if (utf8.size() > static_cast<size_t>(INT32_MAX))
            throw std::length_error("regular expression text of " + std::to_string(utf8.size()) + " bytes");
        units.resize(utf8.size());
        // Pure ASCII maps byte for byte to units, so no offset table is built and byteOffset
        // returns indices unchanged.
        const bool isAscii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        size_t count = 0;
        if (isAscii) {
            std::copy(utf8.begin(), utf8.end(), units.begin());
            count = utf8.size();
        } else {
            // One entry per unit plus one for the end, so an end index equal to the unit count
            // still maps to a byte offset.
            byteOffsets.resize(utf8.size() + 1);
            for (size_t i = 0; i < utf8.size();) {
                const auto start = static_cast<uint32_t>(i);
                const char32_t scalar = nextScalar(utf8, i);
                if (scalar >= 0x10000) {
                    // Four bytes give two units, so the units never outgrow the bytes.
                    byteOffsets[count] = start;
                    // 0xD7C0 is 0xD800 minus (0x10000 >> 10), folding in the subtraction of
                    // 0x10000: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
                    // Both units map to the scalar's first byte.
                    units[count++] = static_cast<char16_t>(0xD7C0 + (scalar >> 10));
                    byteOffsets[count] = start;
                    units[count++] = static_cast<char16_t>(0xDC00 | (scalar & 0x3FF));
                } else {
                    byteOffsets[count] = start;
                    units[count++] = static_cast<char16_t>(scalar);
                }
            }
            byteOffsets[count] = static_cast<uint32_t>(utf8.size());
        }
        units.resize(count);
        // A read-only alias: ICU reads the units in place.
        unicode = icu::UnicodeString(false, units.data(), static_cast<int32_t>(count));
    }

    // The unicode member aliases this object's own units buffer, so the object must stay where it
    // is; SearchableText holds it by pointer and moves only the pointer.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Maps a UTF-16 index from ICU back to a byte offset; at() throws std::out_of_range for an
    // index past the table.
    size_t byteOffset(int64_t index) const {
        if (byteOffsets.empty()) return static_cast<size_t>(index);
        return byteOffsets.at(static_cast<size_t>(index));
    }
};

SearchableText::SearchableText(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
SearchableText::~SearchableText() = default;
SearchableText::SearchableText(SearchableText&&) noexcept = default;
SearchableText& SearchableText::operator=(SearchableText&&) noexcept = default;

std::string_view SearchableText::text() const { return impl_->text; }

struct RegularExpression::Impl {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> compiled;
    size_t captureGroupCount = 0;

    // Visits every match in text order until the visitor returns false.
    template <typename Visit>
    void forEachMatch(const SearchableText::Impl& input, Visit visit) const {
        ++searchesStartedOnThisThread;
        UErrorCode status = U_ZERO_ERROR;
        // A matcher per search leaves the shared compiled pattern untouched, which is what lets
        // several threads search at once.
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input.unicode, status));
        throwIfFailed(status, "regular expression matcher");
        // Each find resumes after the previous match, so matches come in text order without
        // overlap; an ICU failure sets status, ends the loop and is thrown below.
        while (matcher->find(status)) {
            std::vector<std::optional<Utf8Range>> groups(captureGroupCount + 1);
            for (size_t group = 0; group <= captureGroupCount; ++group) {
                const auto index = static_cast<int32_t>(group);
                // ICU reports -1 for a group that took no part, which leaves its slot empty.
                const int64_t start = matcher->start64(index, status);
                const int64_t end = matcher->end64(index, status);
                if (start >= 0 && end >= start) groups[group] = Utf8Range{input.byteOffset(start), input.byteOffset(end)};
            }
            throwIfFailed(status, "regular expression match");
            // A visitor returning false ends the search early, as firstMatch does after one match.
            if (!visit(Match(std::move(groups)))) break;
        }
        throwIfFailed(status, "regular expression search");
    }
};

std::string_view RegularExpression::Match::text(std::string_view searched, size_t group) const {
    const auto& groupRange = groups_.at(group);
    if (!groupRange) return {};
    return searched.substr(groupRange->begin, groupRange->size());
}

RegularExpression::RegularExpression(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    const uint32_t flags = options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    impl_->compiled.reset(icu::RegexPattern::compile(icu_glue::toUnicode(pattern), flags, parseError, status));
    // A pattern that does not compile becomes a foundation::PlatformException carrying
    // formattingErrorCode and the pattern text.
    if (U_FAILURE(status) || !impl_->compiled) {
        throw foundation::PlatformException(foundation::PlatformError::make(
            foundation::PlatformError::cocoaDomain, formattingErrorCode,
            "The value \xE2\x80\x9C" + impl_->pattern + "\xE2\x80\x9D is invalid."));
    }
    // A matcher with no input is made only to ask ICU how many capture groups the pattern has.
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->compiled->matcher(status));
    throwIfFailed(status, "regular expression matcher");
    impl_->captureGroupCount = static_cast<size_t>(matcher->groupCount());
}

RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(RegularExpression&&) noexcept = default;
RegularExpression& RegularExpression::operator=(RegularExpression&&) noexcept = default;

const std::string& RegularExpression::pattern() const { return impl_->pattern; }

size_t RegularExpression::captureGroupCount() const { return impl_->captureGroupCount; }

// Converts the text for this one search; searching one text with several expressions is cheaper
// through a single SearchableText and the other overload.
std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
    return matches(SearchableText(text));
}

std::vector<RegularExpression::Match> RegularExpression::matches(const SearchableText& text) const {
    std::vector<Match> found;
    impl_->forEachMatch(*text.impl_, [&](Match match) {
        found.push_back(std::move(match));
        return true;
    });
    return found;
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
    std::optional<Match> first;
    // The temporary Impl lives until the full expression ends, so its UTF-16 outlasts the search;
    // the match keeps only byte ranges.
    impl_->forEachMatch(SearchableText::Impl(text), [&](Match match) {
        first = std::move(match);
        return false;
    });
    return first;
}

// One pass over the template: a backslash copies the next character as it is, so a backslash
// before "$" gives "$"; "$" plus a digit reads a group number; anything else, a lone "$" or a
// trailing backslash included, is copied.
std::string RegularExpression::replacement(const Match& match, std::string_view searched,
                                           std::string_view replacementTemplate) const {
    std::string out;
    for (size_t i = 0; i < replacementTemplate.size(); ++i) {
        const char c = replacementTemplate[i];
        const bool hasNext = i + 1 < replacementTemplate.size();
        if (c == '\\' && hasNext) {
            out += replacementTemplate[++i];
            continue;
        }
        const auto isDigit = [](char d) { return d >= '0' && d <= '9'; };
        if (c != '$' || !hasNext || !isDigit(replacementTemplate[i + 1])) {
            out += c;
            continue;
        }
        // As many digits as still name an existing group: "$12" is group 1 then "2" when there
        // are fewer than twelve groups.
        size_t group = static_cast<size_t>(replacementTemplate[++i] - '0');
        while (i + 1 < replacementTemplate.size() && isDigit(replacementTemplate[i + 1])) {
            const size_t longer = group * 10 + static_cast<size_t>(replacementTemplate[i + 1] - '0');
            if (longer > match.groupCount()) break;
            group = longer;
            ++i;
        }
        // A first digit already past the count, such as "$7" with two groups, is consumed and adds
        // nothing.
        if (group <= match.groupCount()) out += match.text(searched, group);
    }
    return out;
}

std::string RegularExpression::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
    std::string out;
    size_t copied = 0;
    // Copies the stretch from the previous match's end to this match, then the expanded template.
    // Example: "a1b22", pattern \d+, template "<$0>" gives "a<1>", then "b<22>", then the empty
    // rest.
    impl_->forEachMatch(SearchableText::Impl(text), [&](const Match& match) {
        out.append(text.substr(copied, match.range().begin - copied));
        out += replacement(match, text, replacementTemplate);
        copied = match.range().end;
        return true;
    });
    out.append(text.substr(copied));
    return out;
}

std::string RegularExpression::escapedPattern(std::string_view literal) {
    // A backslash before any ASCII character that is neither a letter nor a digit makes it
    // literal; letters and digits would turn into escapes, and other scalars mean themselves.
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        const auto byte = static_cast<unsigned char>(c);
        const bool isAsciiAlphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Bytes 0x21 to 0x7E other than letters and digits get a backslash, so "a.b*" becomes
        // a\.b\*; spaces, control bytes and bytes of multi-byte scalars pass through.
        if (byte > 0x20 && byte < 0x7F && !isAsciiAlphanumeric) out += '\\';
        out += c;
    }
    return out;
}

std::string RegularExpression::escapedTemplate(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        // Only the two characters replacement treats specially are escaped: "$1" becomes "\$1",
        // which replacement turns back into "$1".
        if (c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

uint64_t RegularExpression::searchesOnThisThread() { return searchesStartedOnThisThread; }

}  // namespace platform::text
