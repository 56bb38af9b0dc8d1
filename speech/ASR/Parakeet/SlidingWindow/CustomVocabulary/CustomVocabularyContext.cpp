#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Json.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/DiacriticFolding.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/TextFile.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

using platform::text::GeneralCategory;

constexpr float simpleFormatWeight = 10.0f;

struct SanitizedVocabularyTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
};

template <typename Predicate>
bool containsScalarWhere(std::string_view text, Predicate predicate) {
    for (size_t i = 0; i < text.size();) {
        if (predicate(platform::text::nextScalar(text, i))) return true;
    }
    return false;
}

bool isControlOrFormatScalar(char32_t scalar) {
    const GeneralCategory category = platform::text::generalCategory(scalar);
    return category == GeneralCategory::control || category == GeneralCategory::format;
}

bool isUnusualScalar(char32_t scalar) {
    if (scalar == U'-' || scalar == U'\'') return false;
    if (platform::text::contains(platform::text::ScalarSet::whitespaces, scalar)) return false;
    const GeneralCategory category = platform::text::generalCategory(scalar);
    return !platform::text::isLetter(category) && !platform::text::isMark(category);
}

// Keeps a plain space and every character whose first scalar is not white space.
std::string withoutWhiteSpaceCharacters(std::string_view text) {
    std::string kept;
    for (std::string_view character : platform::text::graphemeClusters(text)) {
        size_t i = 0;
        if (character == " " || !platform::text::isWhiteSpace(platform::text::nextScalar(character, i))) {
            kept += character;
        }
    }
    return kept;
}

SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
    SanitizedVocabularyTerm result{std::string(text), {}};
    if (containsScalarWhere(result.sanitized, isControlOrFormatScalar)) {
        result.warnings.emplace_back("contains control characters");
        result.sanitized = withoutWhiteSpaceCharacters(result.sanitized);
    }
    if (!platform::text::canonicallyEqual(platform::text::foldingDiacritics(result.sanitized), result.sanitized)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    if (containsScalarWhere(result.sanitized, [](char32_t scalar) {
            return platform::text::generalCategory(scalar) == GeneralCategory::decimalNumber;
        })) {
        result.warnings.emplace_back("contains numbers");
    }
    if (containsScalarWhere(result.sanitized, isUnusualScalar)) result.warnings.emplace_back("contains unusual characters");
    return result;
}

std::string joinedWarnings(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

// The non-empty sanitized aliases in order; none left gives none.
template <typename Aliases>
std::optional<std::vector<std::string>> sanitizedAliases(const Aliases& aliases) {
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        std::string sanitized = sanitizeVocabularyTerm(alias).sanitized;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

struct SimpleFormatLine {
    std::string_view term;
    std::vector<std::string_view> aliases;
};

// A trimmed line that is not a comment: "term" or "term: alias, alias".
SimpleFormatLine parseSimpleFormatLine(std::string_view line) {
    using platform::text::ScalarSet;
    using platform::text::trimmed;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {line, {}};
    SimpleFormatLine parsed{trimmed(line.substr(0, colon), ScalarSet::whitespaces), {}};
    std::string_view rest = line.substr(colon + 1);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view alias = trimmed(rest.substr(0, comma), ScalarSet::whitespaces);
        if (!alias.empty()) parsed.aliases.push_back(alias);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return parsed;
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(platform::foundation::readJsonFile(file));

    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        SanitizedVocabularyTerm sanitized = sanitizeVocabularyTerm(term.text());
        if (!sanitized.warnings.empty()) {
            logger.warning("Term '" + term.text() + "': " + joinedWarnings(sanitized.warnings, ", "));
        }
        if (sanitized.sanitized.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases()) aliases = sanitizedAliases(*term.aliases());
        context.terms.emplace_back(std::move(sanitized.sanitized), term.weight(), std::move(aliases), term.tokenIds(),
                                   term.ctcTokenIds());
    }
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(defaultMinTermLength);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    using platform::text::ScalarSet;
    const std::string text = platform::text::readUtf8File(file);

    CustomVocabularyContext context;
    for (std::string_view rawLine : platform::text::splitLines(text)) {
        const std::string_view line = platform::text::trimmed(rawLine, ScalarSet::whitespacesAndNewlines);
        if (line.empty() || line.front() == '#') continue;
        const SimpleFormatLine parsed = parseSimpleFormatLine(line);
        std::string term = sanitizeVocabularyTerm(parsed.term).sanitized;
        if (term.empty()) continue;
        context.terms.emplace_back(std::move(term), simpleFormatWeight, sanitizedAliases(parsed.aliases));
    }
    return context;
}

CtcVocabularyLoad CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext simple = loadFromSimpleFormat(path);
    const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));

    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : simple.terms) {
        std::vector<int> ids = tokenizer.encode(term.text());
        if (ids.empty()) continue;
        context.terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids));
    }
    return {std::move(context), std::move(models)};
}

}  // namespace tessaro
