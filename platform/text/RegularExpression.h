#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

struct RegularExpressionOptions {
    bool caseInsensitive = false;
};

// A range of bytes of a UTF-8 text, [begin, end).
struct Utf8Range {
    size_t begin = 0;
    size_t end = 0;

    size_t size() const { return end - begin; }
    bool operator==(const Utf8Range&) const = default;
};

// A text prepared once for any number of searches, by any expressions: ICU matches UTF-16, and
// this keeps the conversion and the way back to byte offsets. It views the caller's UTF-8 text,
// which must outlive it and stay unchanged.
class SearchableText {
public:
    explicit SearchableText(std::string_view text);
    ~SearchableText();
    SearchableText(SearchableText&&) noexcept;
    SearchableText& operator=(SearchableText&&) noexcept;

    std::string_view text() const;

private:
    friend class RegularExpression;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An ICU regular expression, compiled once. The object is immutable after construction and may be
// shared by any number of threads; every search makes its own matcher. Texts are UTF-8 (a
// malformed byte is read as U+FFFD) and every range is a byte offset into the searched text.
//
// A search keeps its backtracking states within ICU's default limit (8 MB) and throws
// std::runtime_error past it, so no text makes one grow without bound. ICU keeps a state for
// every repetition of a class escape or a group (\d+, \s*, (?:ab)*), but steps through a repeated
// set ([\d]+, [\s]*) with one: patterns searched over text of any length repeat sets.
class RegularExpression {
public:
    using Options = RegularExpressionOptions;

    // One match: group 0 is the whole match, groups 1... the capture groups; a group that took
    // no part in the match has no range.
    class Match {
    public:
        explicit Match(std::vector<std::optional<Utf8Range>> groups) : groups_(std::move(groups)) {}

        const Utf8Range& range() const { return *groups_.front(); }
        const std::optional<Utf8Range>& range(size_t group) const { return groups_.at(group); }
        // The group's text in the searched text (empty when it took no part); valid while the
        // searched text is.
        std::string_view text(std::string_view searched, size_t group = 0) const;
        size_t groupCount() const { return groups_.size() - 1; }

    private:
        std::vector<std::optional<Utf8Range>> groups_;
    };

    // Throws foundation::PlatformException when the pattern does not compile.
    explicit RegularExpression(std::string_view pattern, Options options = {});
    ~RegularExpression();
    RegularExpression(RegularExpression&&) noexcept;
    RegularExpression& operator=(RegularExpression&&) noexcept;

    const std::string& pattern() const;
    size_t captureGroupCount() const;

    // Every non-overlapping match over the whole text, in text order.
    std::vector<Match> matches(std::string_view text) const;
    std::vector<Match> matches(const SearchableText& text) const;
    std::optional<Match> firstMatch(std::string_view text) const;

    // The text with every match replaced by the template, in which "$n" stands for the text of
    // group n (as many digits as name an existing group; a group that took no part gives nothing)
    // and a backslash makes the next character literal.
    std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;
    // The template expanded for one match of the searched text, as replacingMatches does.
    std::string replacement(const Match& match, std::string_view searched,
                            std::string_view replacementTemplate) const;

    // The literal text quoted so that, as a pattern (or a template), it matches (or gives) itself.
    static std::string escapedPattern(std::string_view literal);
    static std::string escapedTemplate(std::string_view literal);

    // Searches started by the calling thread over the life of the process; lets a test observe
    // that a fast path ran no expression.
    static uint64_t searchesOnThisThread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::text
