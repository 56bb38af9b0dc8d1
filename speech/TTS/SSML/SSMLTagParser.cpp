#include "speech/TTS/SSML/SSMLTagParser.h"

#include <algorithm>

namespace tessaro {
namespace {
namespace ssmlparse {

using platform::text::RegularExpression;

struct ElementPatterns {
    RegularExpression phoneme{"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", {.caseInsensitive = true}};
    RegularExpression sub{"<sub\\s+([^>]+)>([^<]*)</sub>", {.caseInsensitive = true}};
    RegularExpression sayAs{"<say-as\\s+([^>]+)>([^<]*)</say-as>", {.caseInsensitive = true}};
    // A value runs from either quote to the next quote of either kind.
    RegularExpression ph{"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression alphabet{"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression alias{"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression interpretAs{"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
    RegularExpression format{"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", {.caseInsensitive = true}};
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

// Adds a tag for every match of the element pattern that the reader accepts.
template <typename Read>
void collect(std::vector<SSMLParsedTag>& tags, const RegularExpression& element,
             const platform::text::SearchableText& searchable, Read read) {
    const std::string_view text = searchable.text();
    for (const auto& match : element.matches(searchable)) {
        const std::string_view attributes = match.text(text, 1);
        const std::string_view content = match.text(text, 2);
        if (auto type = read(attributes, std::string(content))) tags.push_back({std::move(*type), match.range()});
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
