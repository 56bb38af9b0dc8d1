#include "speech/TTS/SSML/SSMLProcessor.h"

#include <algorithm>
#include <variant>

#include "platform/text/CharacterProperties.h"
#include "speech/TTS/SSML/PhoneticWords.h"
#include "speech/TTS/SSML/SSMLTagParser.h"
#include "speech/TTS/SSML/SayAsInterpreter.h"

namespace tessaro {
namespace {
namespace ssmlapply {

using platform::text::ScalarSet;

// Trimmed of blanks and tabs; split at spaces when it has any, else one token (possibly empty).
std::vector<std::string> phonemeTokens(std::string_view ph) {
    const std::string_view trimmed = platform::text::trimmed(ph, ScalarSet::whitespaces);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start <= trimmed.size()) {
        const size_t end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

struct PendingOverride {
    TtsPhoneticOverride phoneticOverride;
    size_t position = 0;
};

}  // namespace ssmlapply
}  // namespace

SSMLProcessor::LocatedResult SSMLProcessor::processLocated(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {{std::string(text), {}}, {}};

    // The elements come last to first; building the text forwards gives the same result as
    // replacing them from the end, and gives each content its place in the returned text.
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    std::string out;
    out.reserve(text.size());
    std::vector<ssmlapply::PendingOverride> pending;  // in text order
    size_t copied = 0;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        out.append(text.substr(copied, tag->range.begin - copied));
        copied = tag->range.end;
        std::visit(
            [&](const auto& element) {
                using Element = std::decay_t<decltype(element)>;
                if constexpr (std::is_same_v<Element, SSMLParsedTag::Sub>) {
                    out += element.alias;
                } else if constexpr (std::is_same_v<Element, SSMLParsedTag::SayAs>) {
                    out += SayAsInterpreter::interpret(element.content, element.interpretAs,
                                                       element.format ? std::optional<std::string_view>(*element.format)
                                                                      : std::nullopt);
                } else {
                    const std::string_view word =
                        platform::text::trimmed(element.content, platform::text::ScalarSet::whitespaces);
                    pending.push_back({{0, ssmlapply::phonemeTokens(element.ph),
                                        phonemeScalarTokens(element.ph), element.ph, std::string(word)},
                                       out.size()});
                    out += element.content;
                }
            },
            tag->type);
    }
    out.append(text.substr(copied));

    std::vector<size_t> positions;
    for (const auto& p : pending) positions.push_back(p.position);
    const std::vector<size_t> counts = phoneticWordCounts(out, positions);
    for (size_t i = 0; i < pending.size(); ++i) pending[i].phoneticOverride.wordIndex = static_cast<int>(counts[i]);
    // Overrides are recorded as the elements are applied, last element first; overrides of one
    // word keep that order through the stable sort.
    std::reverse(pending.begin(), pending.end());
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a.phoneticOverride.wordIndex < b.phoneticOverride.wordIndex;
    });

    LocatedResult located{{std::move(out), {}}, {}};
    for (auto& p : pending) {
        located.result.phoneticOverrides.push_back(std::move(p.phoneticOverride));
        located.positions.push_back(p.position);
    }
    return located;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) { return processLocated(text).result; }

}  // namespace tessaro
