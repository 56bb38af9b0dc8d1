/*
 * Builds a CustomVocabularyContext from a JSON vocabulary file or from a line-based text file, and
 * for the text format can also attach CTC token ids. Both readers cap the file at 64 MiB and
 * refuse terms and aliases over the length limits before any other work. Every kept spelling then
 * passes through sanitizeVocabularyTerm, which rewrites the text only when control or format
 * characters are present and otherwise just gathers warnings. The JSON reader decodes terms while
 * parsing and cleans them in place. The text reader gives every term weight 10 and leaves every
 * setting at its default.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/FileContents.h"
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

// The weight given to every term of the simple text format, which has no way to state one.
constexpr float simpleFormatWeight = 10.0f;
// A term is a word or a short phrase. Longer text is refused before anything is made of it: its
// later costs (encoding, edit distances) grow faster than its length.
constexpr size_t maxTermCharacters = 256;
constexpr size_t maxTermBytes = 4096;  // bounds the counting too, whatever one character holds
// How many characters of an overlong term its warning shows before the closing marker.
constexpr size_t shownCharactersOfOverlongTerm = 32;
// A 64 MiB cap, passed to both file readers.
constexpr size_t maxVocabularyFileBytes = size_t{64} << 20;

// The byte tests come first, so graphemeCount runs only on texts of 257 to 4096 bytes. For
// example, a 300-byte ASCII term counts 300 characters and is overlong, while 300 bytes of
// two-byte letters count 150 characters and pass.
bool isOverlongTerm(std::string_view text) {
    if (text.size() <= maxTermCharacters) return false;  // no character is shorter than a byte
    return text.size() > maxTermBytes || platform::text::graphemeCount(text) > maxTermCharacters;
}

// The start of an overlong text, enough to find it in the file.
std::string overlongTermHead(std::string_view text) {
    // Thirty-two characters of at most 4 bytes each give a 128-byte window. The loop then backs up
    // over UTF-8 continuation bytes (top bits 10), so the cut falls on the start of a scalar.
    size_t length = std::min<size_t>(text.size(), shownCharactersOfOverlongTerm * 4);
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    // Keeps at most 32 clusters from the window; a window holding fewer keeps them all.
    const auto characters = platform::text::graphemeClusters(text.substr(0, length));
    std::string head;
    for (size_t i = 0; i < characters.size() && i < shownCharactersOfOverlongTerm; ++i) head += characters[i];
    // A fixed three-byte suffix marks the head as cut.
    return head + "\xE2\x80\xA6";
}

std::string overlongTermWarning(const std::string& head) {
    return "Skipping term longer than " + std::to_string(maxTermCharacters) + " characters: '" + head + "'";
}

// The result of sanitizeVocabularyTerm: the text to keep, and the warnings about it in the order
// they were found.
struct SanitizedVocabularyTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
};

// Returns true at the first matching scalar; nextScalar advances i past each scalar it reads.
template <typename Predicate>
bool containsScalarWhere(std::string_view text, Predicate predicate) {
    for (size_t i = 0; i < text.size();) {
        if (predicate(platform::text::nextScalar(text, i))) return true;
    }
    return false;
}

// Finding a control or format character is what makes sanitizeVocabularyTerm rewrite the text.
bool isControlOrFormatScalar(char32_t scalar) {
    const GeneralCategory category = platform::text::generalCategory(scalar);
    return category == GeneralCategory::control || category == GeneralCategory::format;
}

// Letters, marks, white space, hyphen and apostrophe count as usual. Digits, punctuation and
// symbols do not, so a term with a number also gets the unusual-characters warning.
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
        // A cluster that is exactly a plain space is kept before the white-space test. Other
        // white-space clusters, such as a tab, are dropped whole.
        if (character == " " || !platform::text::isWhiteSpace(platform::text::nextScalar(character, i))) {
            kept += character;
        }
    }
    return kept;
}

// Only the control-character step changes the text. Diacritics, numbers and unusual characters are
// reported but kept.
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
    SanitizedVocabularyTerm result{std::string(text), {}};
    if (containsScalarWhere(result.sanitized, isControlOrFormatScalar)) {
        result.warnings.emplace_back("contains control characters");
        result.sanitized = withoutWhiteSpaceCharacters(result.sanitized);
    }
    // ASCII holds no diacritics: most terms skip the folding.
    const bool isAscii = std::all_of(result.sanitized.begin(), result.sanitized.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The folded text is compared under canonical equivalence, so a text that differs from its
    // folding only between composed and decomposed forms raises no warning.
    if (!isAscii &&
        !platform::text::canonicallyEqual(platform::text::foldingDiacritics(result.sanitized), result.sanitized)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    // These checks run on the already rewritten text, so characters removed in the first step
    // raise no later warnings.
    if (containsScalarWhere(result.sanitized, [](char32_t scalar) {
            return platform::text::generalCategory(scalar) == GeneralCategory::decimalNumber;
        })) {
        result.warnings.emplace_back("contains numbers");
    }
    if (containsScalarWhere(result.sanitized, isUnusualScalar)) result.warnings.emplace_back("contains unusual characters");
    return result;
}

// Puts the separator only between pieces; an empty list gives an empty string.
std::string joinedWarnings(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += separator;
        text += pieces[i];
    }
    return text;
}

// The non-empty sanitized aliases in order; none left gives none. Overlong ones are dropped with a
// warning naming the term.
template <typename Aliases>
std::optional<std::vector<std::string>> sanitizedAliases(const Aliases& aliases, const AppLogger& logger,
                                                         std::string_view term) {
    // Each alias gets the same length check and cleaning as a term, but its own sanitizer warnings
    // are not logged.
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        if (isOverlongTerm(alias)) {
            logger.warning("Term '" + std::string(term) + "': skipping alias longer than " +
                           std::to_string(maxTermCharacters) + " characters: '" + overlongTermHead(alias) + "'");
            continue;
        }
        std::string sanitized = sanitizeVocabularyTerm(alias).sanitized;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    // When no alias survives, the result is nullopt rather than an empty list, so the rebuilt term
    // has no aliases at all.
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Views into the file's text, valid only while that text lives.
struct SimpleFormatLine {
    std::string_view term;
    std::vector<std::string_view> aliases;
};

// A trimmed line that is not a comment: "term" or "term: alias, alias".
SimpleFormatLine parseSimpleFormatLine(std::string_view line) {
    using platform::text::ScalarSet;
    using platform::text::trimmed;
    // Only the first colon splits. Later colons stay inside the aliases, and a line without a
    // colon is a bare term that the caller has already trimmed.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {line, {}};
    SimpleFormatLine parsed{trimmed(line.substr(0, colon), ScalarSet::whitespaces), {}};
    std::string_view rest = line.substr(colon + 1);
    // Empty pieces from doubled or trailing commas are skipped. For example, "a: b,, c," gives the
    // aliases b and c.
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
    using platform::foundation::DecodingError;
    using platform::foundation::Json;
    const AppLogger logger("CustomVocabulary");

    // Terms are decoded one by one as the parser completes them, so the file's whole tree is never
    // held. Their first decoding error waits for its turn among the settings' checks.
    std::vector<CustomVocabularyTerm> decoded;
    // Overlong terms are kept only as their index and their head, so the cleaning loop can warn
    // about them in their place in the file's order.
    std::vector<std::pair<size_t, std::string>> overlong;  // position among the file's terms, shown start
    std::exception_ptr termError;
    const Json root = [&] {
        const std::string text = platform::foundation::readFileContents(file, maxVocabularyFileBytes);
        // The callback receives each element of "terms" with its index as the parser completes it.
        return platform::foundation::readJsonHandingOutElements(text, "terms", [&](size_t index, Json&& element) {
            // Index 0 resets everything gathered so far, so only the elements of the last array
            // handed out are kept.
            if (index == 0) {
                decoded.clear();
                overlong.clear();
                termError = nullptr;
            }
            // Once a decoding error is recorded, the remaining elements are ignored; only that
            // first error is reported.
            if (termError) return;
            try {
                // An element that is not an object has no text to measure and goes straight to
                // fromJson for its error.
                const auto termText = element.is_object() ? element.find("text") : element.end();
                if (termText != element.end() && termText->is_string() &&
                    isOverlongTerm(termText->get_ref<const std::string&>())) {
                    overlong.emplace_back(index, overlongTermHead(termText->get_ref<const std::string&>()));
                    *termText = "";  // its other keys are still checked
                    // The result is thrown away; the call is made only for the DecodingError it
                    // may throw.
                    CustomVocabularyTerm::fromJson(element);
                    return;
                }
                decoded.push_back(CustomVocabularyTerm::fromJson(element));
            } catch (const DecodingError&) {
                termError = std::current_exception();
            }
        });
    }();
    // The held-back term error is raised when the config decoder asks for the terms. That comes
    // after alpha and the "terms" checks, so a bad alpha is still the error reported.
    CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(root, [&] {
        if (termError) std::rethrow_exception(termError);
        // Moving out is fine here because decoded is not used again.
        return std::move(decoded);
    });

    // Cleaned in place, so the terms are held once.
    size_t kept = 0;
    size_t nextOverlong = 0;
    // position walks the file's term order, merging the decoded terms (index d) with the overlong
    // ones by their recorded index. For example, an overlong term at index 1 with decoded terms A
    // and B gives A at 0, the warning at 1 and B at 2.
    for (size_t position = 0, d = 0; d < config.terms.size() || nextOverlong < overlong.size(); ++position) {
        if (nextOverlong < overlong.size() && overlong[nextOverlong].first == position) {
            logger.warning(overlongTermWarning(overlong[nextOverlong++].second));
            continue;
        }
        // The slot at kept can be this same term; the replacement is built from copies and moved
        // strings before it is assigned, so nothing is read after being overwritten.
        const CustomVocabularyTerm& term = config.terms[d++];
        SanitizedVocabularyTerm sanitized = sanitizeVocabularyTerm(term.text());
        if (!sanitized.warnings.empty()) {
            logger.warning("Term '" + term.text() + "': " + joinedWarnings(sanitized.warnings, ", "));
        }
        // Any text left empty after cleaning is dropped with a warning.
        if (sanitized.sanitized.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        // Aliases are computed only when the term had some; a list left with no aliases becomes
        // none.
        if (term.aliases()) aliases = sanitizedAliases(*term.aliases(), logger, term.text());
        // Rebuilding the term keeps its lower-case form in step with the cleaned text, while
        // weight and token ids carry over unchanged.
        config.terms[kept++] = CustomVocabularyTerm(std::move(sanitized.sanitized), term.weight(), std::move(aliases),
                                                    term.tokenIds(), term.ctcTokenIds());
    }
    // Drops the slots left behind by skipped terms.
    config.terms.erase(config.terms.begin() + static_cast<std::ptrdiff_t>(kept), config.terms.end());

    CustomVocabularyContext context;
    context.terms = std::move(config.terms);
    // Unset settings fall back to the biasing defaults, and minTermLength falls back to the
    // context's own default of 3.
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
    const AppLogger logger("CustomVocabulary");
    const std::string text = platform::text::readUtf8File(file, maxVocabularyFileBytes);
    const std::vector<std::string_view> lines = platform::text::splitLines(text);

    CustomVocabularyContext context;
    context.terms.reserve(lines.size());
    for (std::string_view rawLine : lines) {
        // Trimming also removes newline characters, so none that splitLines leaves can become part
        // of a term.
        const std::string_view line = platform::text::trimmed(rawLine, ScalarSet::whitespacesAndNewlines);
        // A line is a comment only if "#" is its first character after trimming; a "#" later in
        // the line is part of the term.
        if (line.empty() || line.front() == '#') continue;
        const SimpleFormatLine parsed = parseSimpleFormatLine(line);
        if (isOverlongTerm(parsed.term)) {
            logger.warning(overlongTermWarning(overlongTermHead(parsed.term)));
            continue;
        }
        // Unlike the JSON reader, this one does not log sanitizer warnings and skips empty terms
        // silently.
        std::string term = sanitizeVocabularyTerm(parsed.term).sanitized;
        if (term.empty()) continue;
        // The cleaned term names the term in the alias warnings.
        auto aliases = sanitizedAliases(parsed.aliases, logger, term);
        context.terms.emplace_back(std::move(term), simpleFormatWeight, std::move(aliases));
    }
    return context;
}

CtcVocabularyLoad CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
    // The models are fetched and loaded before the text file is read, so download and load errors
    // come first.
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext simple = loadFromSimpleFormat(path);
    // The tokenizer is read from the variant's default cache folder, not from the value that
    // download returned.
    const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));

    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : simple.terms) {
        // Only the term text is encoded; aliases keep their spellings and get no ids.
        std::vector<int> ids = tokenizer.encode(term.text());
        if (ids.empty()) continue;
        // The ids go into ctcTokenIds while tokenIds stays unset, and every setting of the new
        // context keeps its default.
        context.terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids));
    }
    return {std::move(context), std::move(models)};
}

}  // namespace tessaro
