#include "platform/text/RegularExpression.h"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "platform/foundation/PlatformError.h"
#include "platform/text/IcuString.h"

namespace platform::text {
namespace {

// The other platform reports a pattern that does not compile as a formatting error.
constexpr int64_t formattingErrorCode = 2048;

thread_local uint64_t searchesStartedOnThisThread = 0;

void throwIfFailed(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// A UTF-8 UText over the caller's bytes: ICU then reports native indices, which are byte offsets.
class Utf8Text {
public:
    explicit Utf8Text(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.empty() ? "" : text.data(), static_cast<int64_t>(text.size()), &status);
        throwIfFailed(status, "regular expression text");
    }
    ~Utf8Text() { utext_close(&text_); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;

    UText* get() { return &text_; }

private:
    UText text_ = UTEXT_INITIALIZER;
};

}  // namespace

struct RegularExpression::Impl {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> compiled;
    size_t captureGroupCount = 0;

    // Visits every match in text order until the visitor returns false.
    template <typename Visit>
    void forEachMatch(std::string_view text, Visit visit) const {
        ++searchesStartedOnThisThread;
        Utf8Text input(text);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
        throwIfFailed(status, "regular expression matcher");
        matcher->reset(input.get());
        while (matcher->find(status)) {
            std::vector<std::optional<Utf8Range>> groups(captureGroupCount + 1);
            for (size_t group = 0; group <= captureGroupCount; ++group) {
                const auto index = static_cast<int32_t>(group);
                const int64_t start = matcher->start64(index, status);
                const int64_t end = matcher->end64(index, status);
                if (start >= 0 && end >= start)
                    groups[group] = Utf8Range{static_cast<size_t>(start), static_cast<size_t>(end)};
            }
            throwIfFailed(status, "regular expression match");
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
    if (U_FAILURE(status) || !impl_->compiled) {
        throw foundation::PlatformException(foundation::PlatformError::make(
            foundation::PlatformError::cocoaDomain, formattingErrorCode,
            "The value \xE2\x80\x9C" + impl_->pattern + "\xE2\x80\x9D is invalid."));
    }
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->compiled->matcher(status));
    throwIfFailed(status, "regular expression matcher");
    impl_->captureGroupCount = static_cast<size_t>(matcher->groupCount());
}

RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(RegularExpression&&) noexcept = default;
RegularExpression& RegularExpression::operator=(RegularExpression&&) noexcept = default;

const std::string& RegularExpression::pattern() const { return impl_->pattern; }

size_t RegularExpression::captureGroupCount() const { return impl_->captureGroupCount; }

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
    std::vector<Match> found;
    impl_->forEachMatch(text, [&](Match match) {
        found.push_back(std::move(match));
        return true;
    });
    return found;
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
    std::optional<Match> first;
    impl_->forEachMatch(text, [&](Match match) {
        first = std::move(match);
        return false;
    });
    return first;
}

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
        if (group <= match.groupCount()) out += match.text(searched, group);
    }
    return out;
}

std::string RegularExpression::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
    std::string out;
    size_t copied = 0;
    impl_->forEachMatch(text, [&](const Match& match) {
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
        if (byte > 0x20 && byte < 0x7F && !isAsciiAlphanumeric) out += '\\';
        out += c;
    }
    return out;
}

std::string RegularExpression::escapedTemplate(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        if (c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

uint64_t RegularExpression::searchesOnThisThread() { return searchesStartedOnThisThread; }

}  // namespace platform::text
