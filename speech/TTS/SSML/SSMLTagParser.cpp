#include "speech/TTS/SSML/SSMLTagParser.h"

#include <algorithm>
#include <cstddef>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"

namespace tessaro {
namespace {
namespace ssmlparse {

using platform::text::RegularExpression;

// An element is "<name", white space, attribute text up to the first ">", content up to the first
// "<", and the closing tag "</name>" there, each name compared case-insensitively. The openings
// and closing tags are found by expressions that never look past themselves, and the first ">"
// and "<" after a place by scans that only move forwards, so a text full of unclosed elements
// costs one pass instead of a scan to its end from every opening.
struct ElementPattern {
    RegularExpression opening;
    RegularExpression closing;

    explicit ElementPattern(std::string_view name)
        : opening(std::string("<").append(name).append("(?=\\s)"), {.caseInsensitive = true}),
          closing(std::string("</").append(name).append(">"), {.caseInsensitive = true}) {}
};

struct ElementPatterns {
    ElementPattern phoneme{"phoneme"};
    ElementPattern sub{"sub"};
    ElementPattern sayAs{"say-as"};
    // A value runs from either quote to the next quote of either kind. White space is the set [\s],
    // which ICU repeats without a backtracking state per character (\s* would keep one each, and
    // a long run of blanks would use up the search's stack).
    RegularExpression ph{"\\bph[\\s]*=[\\s]*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression alphabet{"\\balphabet[\\s]*=[\\s]*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression alias{"\\balias[\\s]*=[\\s]*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression interpretAs{"\\binterpret-as[\\s]*=[\\s]*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression format{"\\bformat[\\s]*=[\\s]*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
};

const ElementPatterns& patterns() {
    static const ElementPatterns compiled;
    return compiled;
}

std::optional<std::string> attribute(const RegularExpression& pattern, std::string_view attributes) {
    const auto match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    return std::string(match->text(attributes, 1));
}

// The first place at or after `from` that holds the byte, or the text's size; calls come with
// `from` never decreasing, so the answer of the last call is reused until it lies behind.
class ForwardFinder {
public:
    ForwardFinder(std::string_view text, char byte)
        : text_(text), byte_(byte), at_(std::min(text.find(byte), text.size())) {}

    size_t next(size_t from) {
        if (from > at_) at_ = std::min(text_.find(byte_, from), text_.size());
        return at_;
    }

private:
    std::string_view text_;
    char byte_;
    size_t at_;
};

struct ElementMatch {
    platform::text::Utf8Range range;
    std::string_view attributes;
    std::string_view content;
};

// The attribute text of "<name", white space, text, ">": everything after the leading white space,
// or the last scalar when it is all white space; nothing when it is shorter than two scalars.
std::optional<std::string_view> attributeText(std::string_view between) {
    size_t i = 0;
    platform::text::nextScalar(between, i);  // the white space the opening ends before
    if (i >= between.size()) return std::nullopt;
    size_t last = 0;
    for (size_t start = 0; start < between.size();) {
        last = start;
        if (!platform::text::isWhiteSpace(platform::text::nextScalar(between, start))) return between.substr(last);
    }
    return between.substr(last);
}

// Every element of one kind in text order, without overlaps, as a leftmost search finds them.
std::vector<ElementMatch> elementMatches(const ElementPattern& pattern,
                                         const platform::text::SearchableText& searchable) {
    const std::string_view text = searchable.text();
    std::vector<ElementMatch> found;
    const std::vector<RegularExpression::Match> openings = pattern.opening.matches(searchable);
    if (openings.empty()) return found;
    const std::vector<RegularExpression::Match> closings = pattern.closing.matches(searchable);
    ForwardFinder tagEnds(text, '>');
    ForwardFinder tagStarts(text, '<');
    size_t nextClosing = 0;
    size_t searchFrom = 0;
    for (const auto& opening : openings) {
        if (opening.range().begin < searchFrom) continue;
        const size_t nameEnd = opening.range().end;
        const size_t tagEnd = tagEnds.next(nameEnd);
        if (tagEnd == text.size()) break;  // no ">" after this opening, nor after any later one
        const auto attributes = attributeText(text.substr(nameEnd, tagEnd - nameEnd));
        if (!attributes) continue;
        const size_t contentEnd = tagStarts.next(tagEnd + 1);
        while (nextClosing < closings.size() && closings[nextClosing].range().begin < contentEnd) ++nextClosing;
        if (nextClosing == closings.size() || closings[nextClosing].range().begin != contentEnd) continue;
        const size_t end = closings[nextClosing].range().end;
        found.push_back({{opening.range().begin, end}, *attributes, text.substr(tagEnd + 1, contentEnd - tagEnd - 1)});
        searchFrom = end;
    }
    return found;
}

// Adds a tag for every element that the reader accepts.
template <typename Read>
void collect(std::vector<SSMLParsedTag>& tags, const ElementPattern& element,
             const platform::text::SearchableText& searchable, Read read) {
    for (const auto& match : elementMatches(element, searchable)) {
        if (auto type = read(match.attributes, std::string(match.content)))
            tags.push_back({std::move(*type), match.range});
    }
}

}  // namespace ssmlparse
}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    using ssmlparse::attribute;
    using ssmlparse::collect;
    using Type = std::optional<SSMLParsedTag::TagType>;
    const auto& p = ssmlparse::patterns();
    const platform::text::SearchableText searchable(text);
    std::vector<SSMLParsedTag> tags;
    collect(tags, p.phoneme, searchable, [&](std::string_view attributes, std::string content) -> Type {
        auto ph = attribute(p.ph, attributes);
        if (!ph) return std::nullopt;
        return SSMLParsedTag::Phoneme{attribute(p.alphabet, attributes).value_or("ipa"), std::move(*ph),
                                      std::move(content)};
    });
    collect(tags, p.sub, searchable, [&](std::string_view attributes, std::string content) -> Type {
        auto alias = attribute(p.alias, attributes);
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
    });
    collect(tags, p.sayAs, searchable, [&](std::string_view attributes, std::string content) -> Type {
        auto interpretAs = attribute(p.interpretAs, attributes);
        if (!interpretAs) return std::nullopt;
        return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(p.format, attributes), std::move(content)};
    });
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.begin > b.range.begin;
    });
    return tags;
}

}  // namespace tessaro
