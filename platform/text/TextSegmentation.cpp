/*
 * Splits UTF-8 text into sentences and word tokens with ICU break iterators, and guesses a text's
 * language from the scripts of its letters. Each thread keeps its iterators: one root-locale word
 * iterator and a small map of sentence iterators by language tag. brokenRanges turns an iterator's
 * boundaries into consecutive byte ranges, which sentenceRanges returns as they are and wordTokens
 * tags with whether each token is all punctuation.
 */
#include "platform/text/TextSegmentation.h"

#include <array>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uscript.h>

#include "platform/text/CharacterProperties.h"
#include "platform/text/IcuBreaks.h"
#include "platform/text/Utf8.h"

namespace platform::text {
namespace {

[[noreturn]] void throwIcuFailure(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

using BreakIteratorPointer = std::unique_ptr<icu::BreakIterator>;
constexpr size_t maxCachedSentenceIterators = 16;

// Making a break iterator loads rules; each thread keeps its own and reuses them.
icu::BreakIterator& sentenceBreaks(std::string_view language) {
    // std::less<> lets find take the string_view without building a std::string.
    thread_local std::map<std::string, BreakIteratorPointer, std::less<>> iterators;
    auto found = iterators.find(language);
    if (found == iterators.end()) {
        // Callers use a handful of languages; any number of them must not grow the cache forever.
        if (iterators.size() >= maxCachedSentenceIterators) iterators.clear();
        UErrorCode status = U_ZERO_ERROR;
        auto locale = icu::Locale::forLanguageTag(
            icu::StringPiece(language.data(), static_cast<int32_t>(language.size())), status);
        if (U_FAILURE(status)) throwIcuFailure("sentence locale", status);
        // The locale's abbreviations ("Mr.", "z.B.") do not end a sentence.
        locale.setKeywordValue("ss", "standard", status);
        if (U_FAILURE(status)) throwIcuFailure("sentence locale", status);
        BreakIteratorPointer iterator(icu::BreakIterator::createSentenceInstance(locale, status));
        if (U_FAILURE(status) || !iterator) throwIcuFailure("sentence break iterator", status);
        found = iterators.emplace(std::string(language), std::move(iterator)).first;
    }
    return *found->second;
}

icu::BreakIterator& wordBreaks() {
    // Word rules here do not depend on a language, so one root-locale iterator serves every call
    // on the thread.
    thread_local BreakIteratorPointer iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) throwIcuFailure("word break iterator", status);
    }
    return *iterator;
}

// The ranges between consecutive boundaries.
std::vector<TextRange> brokenRanges(icu::BreakIterator& breaks, std::string_view text) {
    std::vector<TextRange> ranges;
    size_t start = 0;
    // Each boundary closes the range begun at the previous one, starting from 0, so the ranges
    // follow one another without gaps.
    icu_glue::forEachBoundary(breaks, text, [&](size_t end) {
        ranges.push_back({start, end});
        start = end;
    });
    return ranges;
}

bool isAllPunctuation(std::string_view token) {
    if (token.empty()) return false;
    for (size_t i = 0; i < token.size();) {
        // Categories from connectorPunctuation through otherPunctuation, in GeneralCategory's
        // declared order, count as punctuation; the first scalar outside them ends the check.
        const GeneralCategory category = generalCategory(nextScalar(token, i));
        if (category < GeneralCategory::connectorPunctuation || category > GeneralCategory::otherPunctuation)
            return false;
    }
    return true;
}

struct ScriptLanguage {
    UScriptCode script;
    const char* language;
};

// Scripts that name one language well enough for a sentence-rule hint. Latin and Common decide
// nothing; kana is counted apart because it tells Japanese from Chinese.
constexpr std::array scriptLanguages{
    ScriptLanguage{USCRIPT_HAN, "zh"},        ScriptLanguage{USCRIPT_HIRAGANA, "ja"},
    ScriptLanguage{USCRIPT_KATAKANA, "ja"},   ScriptLanguage{USCRIPT_HANGUL, "ko"},
    ScriptLanguage{USCRIPT_CYRILLIC, "ru"},   ScriptLanguage{USCRIPT_GREEK, "el"},
    ScriptLanguage{USCRIPT_ARABIC, "ar"},     ScriptLanguage{USCRIPT_HEBREW, "he"},
    ScriptLanguage{USCRIPT_DEVANAGARI, "hi"}, ScriptLanguage{USCRIPT_THAI, "th"},
    ScriptLanguage{USCRIPT_ARMENIAN, "hy"},   ScriptLanguage{USCRIPT_GEORGIAN, "ka"},
};

}  // namespace

std::optional<std::string> dominantLanguage(std::string_view text) {
    // Keys view the string literals of scriptLanguages, so they stay valid. The map iterates in
    // key order and the strict greater-than below keeps the first of equal counts, so a tie goes
    // to the alphabetically earlier tag.
    std::map<std::string_view, size_t> letters;
    bool hasKana = false;
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = nextScalar(text, i);
        if (!isLetter(generalCategory(scalar))) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(scalar), &status);
        if (U_FAILURE(status)) continue;
        // Scripts absent from the table, Latin among them, add no count.
        for (const auto& entry : scriptLanguages) {
            if (entry.script != script) continue;
            ++letters[entry.language];
            hasKana = hasKana || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA;
        }
    }
    // Japanese writes most of its letters in Han; any kana decides for it.
    if (hasKana) {
        // Example: "日本語です" counts zh 3 and ja 2; the kana moves the Han letters over, giving ja 5.
        // operator[] adds a zero zh entry when none existed, which erase removes.
        letters["ja"] += letters["zh"];
        letters.erase("zh");
    }
    std::optional<std::string> best;
    size_t bestCount = 0;
    for (const auto& [language, count] : letters) {
        if (count > bestCount) {
            best = std::string(language);
            bestCount = count;
        }
    }
    return best;
}

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language) {
    return brokenRanges(sentenceBreaks(language), text);
}

std::vector<WordToken> wordTokens(std::string_view text) {
    std::vector<WordToken> tokens;
    for (const TextRange& range : brokenRanges(wordBreaks(), text)) {
        // Each token's bytes are checked scalar by scalar, so a token of spaces or letters is not
        // punctuation.
        tokens.push_back({range, isAllPunctuation(text.substr(range.begin, range.end - range.begin))});
    }
    return tokens;
}

}  // namespace platform::text
