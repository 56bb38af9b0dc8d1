/*
 * Binds spoken-to-written normalization routines found by symbol name and wraps each call so that
 * absent routines or null results fall back to the text passed in. The constructor keeps the core
 * three routines only when all three are found, and only then looks up the optional ones, each of
 * which is checked again where it is called. The sentence path first tidies spacing when the text
 * holds a word from a fixed list, then prefers the max-span routine, then the sentence routine,
 * then plain normalization. Every string a routine returns is copied through UTF-8 repair and then
 * handed back to the native free routine.
 */
#include "speech/ITN/TextNormalizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/system/ProcessSymbols.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// Words the sentence routines may read as symbols; their presence tidies the spacing first.
bool isAmbiguousWord(std::string word) {
    // Nine lowercase entries; std::find compares each const char* entry with the lowered
    // std::string through the string's operator==.
    static const std::array<const char*, 9> words = {"period", "dash", "colon", "pipe", "slash",
                                                     "dot",    "plus", "hash",  "percent"};
    // The word arrives by value, so lowering it leaves the caller's piece untouched; the unsigned
    // char parameter keeps std::tolower defined for bytes above 127. Only ASCII letters fold, so
    // "Period" matches but "period." does not, because the punctuation stays in the piece.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Splits on the space character only (tabs and newlines stay inside pieces), drops empty pieces
// and rejoins with single spaces, but only when some piece is a listed word. Example: "  the
// PERIOD " gives pieces "the" and "PERIOD", and "PERIOD" matches, so the result is "the PERIOD".
// "a  b" has no listed word and comes back unchanged, double space included.
std::string filterAmbiguousWords(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The <= bound lets the loop handle the text after the last space. For empty text the loop
    // runs once, finds no piece and sets start to 1, which ends it. Since end never exceeds
    // text.size(), end + 1 always moves past the current piece.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        // Equal bounds mean two adjacent spaces, or a space at either end, so no empty piece is
        // kept.
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Text without a listed word is returned with its original spacing.
    if (std::none_of(pieces.begin(), pieces.end(), isAmbiguousWord)) return text;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += pieces[i];
    }
    return joined;
}

// The native side reads up to the first NUL.
const char* nativeText(const std::string& text) { return text.c_str(); }

}  // namespace

// A function-local static, built on the first call with thread-safe initialization; the process
// symbols are looked up once and kept for the life of the process.
TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer normalizer(platform::system::lookupProcessSymbol);
    return normalizer;
}

TextNormalizer::TextNormalizer(const std::function<void*(const char*)>& lookup) {
    // The lookup is expected to return null for a name it cannot find; each result is cast to the
    // routine's signature before the null check.
    auto normalize = reinterpret_cast<NormalizeFn>(lookup("nemo_normalize"));
    auto freeString = reinterpret_cast<FreeFn>(lookup("nemo_free_string"));
    auto versionFn = reinterpret_cast<VersionFn>(lookup("nemo_version"));
    // Missing any of the three core routines leaves every member null, so isNativeAvailable() is
    // false, the optional routines are never looked up, and the rule methods do nothing.
    if (normalize == nullptr || freeString == nullptr || versionFn == nullptr) return;
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = versionFn;
    // Each optional routine may still be null here; every method that calls one tests it first.
    nemoNormalizeSentence_ = reinterpret_cast<NormalizeFn>(lookup("nemo_normalize_sentence"));
    nemoNormalizeSentenceMaxSpan_ = reinterpret_cast<NormalizeMaxSpanFn>(lookup("nemo_normalize_sentence_with_max_span"));
    nemoAddRule_ = reinterpret_cast<AddRuleFn>(lookup("nemo_add_rule"));
    nemoRemoveRule_ = reinterpret_cast<RemoveRuleFn>(lookup("nemo_remove_rule"));
    nemoClearRules_ = reinterpret_cast<ClearRulesFn>(lookup("nemo_clear_rules"));
    nemoRuleCount_ = reinterpret_cast<RuleCountFn>(lookup("nemo_rule_count"));
}

// Gives ownership of a routine's result string back to the native side after copying it.
std::optional<std::string> TextNormalizer::take(char* native) const {
    // A null result makes the caller fall back to its own input text.
    if (native == nullptr) return std::nullopt;
    // The copy is taken before the free call below, which invalidates the native buffer.
    std::string text = platform::text::repairUtf8(native);
    // The buffer goes back through the library's own free routine rather than the C runtime's
    // free.
    nemoFreeString_(native);
    return text;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable()) return text;
    // A null result from the routine yields the input unchanged.
    return take(nemoNormalize_(nativeText(text))).value_or(text);
}

// Shared body of both normalizeSentence overloads; maxSpanTokens is set only by the overload that
// takes it.
std::string TextNormalizer::sentence(const std::string& text, std::optional<uint32_t> maxSpanTokens) const {
    if (!isNativeAvailable()) return text;
    // Filtering runs even when only plain normalization is available, and its output, not the raw
    // input, is what every routine receives.
    const std::string filtered = filterAmbiguousWords(text);
    char* native = nullptr;
    // A span limit is honored only when the max-span routine exists; without it the call falls
    // through to the sentence routine and the limit is silently dropped.
    if (maxSpanTokens && nemoNormalizeSentenceMaxSpan_ != nullptr) {
        native = nemoNormalizeSentenceMaxSpan_(nativeText(filtered), *maxSpanTokens);
    } else if (nemoNormalizeSentence_ != nullptr) {
        native = nemoNormalizeSentence_(nativeText(filtered));
    } else {
        // Last resort when no sentence routine was found: plain normalization of the filtered
        // text.
        native = nemoNormalize_(nativeText(filtered));
    }
    // On a null result the filtered text comes back, so the spacing may differ from the caller's
    // input even though no normalization happened.
    return take(native).value_or(filtered);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const { return sentence(text, std::nullopt); }

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    return sentence(text, maxSpanTokens);
}

// Uses the sentence path without a span limit.
ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // An unchanged text returns the result as it came, performance metrics included.
    if (text == result.text) return result;
    ASRResult normalized = result;
    normalized.text = std::move(text);
    // Metrics are cleared whenever the text changes, so a changed result never carries the metrics
    // of the input result.
    normalized.performanceMetrics.reset();
    return normalized;
}

// Does nothing when the add routine was not found.
void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_ != nullptr) nemoAddRule_(nativeText(spoken), nativeText(written));
}

// False both when the routine is absent and when it returns 0.
bool TextNormalizer::removeRule(const std::string& spoken) const {
    return nemoRemoveRule_ != nullptr && nemoRemoveRule_(nativeText(spoken)) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

// The routine's uint32_t count widens to int64_t; 0 when the routine is absent.
int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable()) return std::nullopt;
    // This pointer is copied into a std::string and never passed to the native free routine,
    // unlike the results handled by take().
    const char* text = nemoVersion_();
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace tessaro
