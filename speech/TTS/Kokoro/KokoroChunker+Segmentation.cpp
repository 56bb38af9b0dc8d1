/*
 * Splits text for Kokoro synthesis. collapseNewlines and splitIntoSentences prepare the input, and
 * splitByPunctuation cuts sentences into clauses after commas, semicolons and colons.
 * tokenizeAtoms cuts a piece into word and punctuation atoms by grapheme cluster, and normalize
 * gives a word's lookup form. appendSegment rebuilds readable text from atoms.
 */
#include "speech/TTS/Kokoro/KokoroChunker.h"

#include <string>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/TextSegmentation.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/SSML/PhoneticWords.h"

namespace tessaro {

namespace text = platform::text;

namespace {

std::string_view trimmedOfBlanksAndNewlines(std::string_view value) {
    return text::trimmed(value, text::ScalarSet::whitespacesAndNewlines);
}

// The chunker's word characters are the ones phoneme overrides count words by, so an override's
// word index lands on the word atom it was written for.
bool isWordCharacter(std::string_view character) { return isPhoneticWordCharacter(character); }

bool isSingleApostrophe(std::string_view character) {
    size_t i = 0;
    const char32_t first = text::nextScalar(character, i);
    // The cluster must be exactly one scalar from the apostrophe set; an apostrophe carrying a
    // combining mark is not one.
    return i == character.size() && KokoroChunker::apostropheCharacters().contains(first);
}

enum class CharacterClass { whiteSpace, apostrophe, word, punctuation };

// The class of one user-perceived character, by the rules of the atom cut. ASCII characters are
// classed without the property tables: the same answers, faster, and the text is mostly ASCII.
CharacterClass characterClass(std::string_view character) {
    // A CR LF pair is one cluster and is classed by its first byte as white space.
    if (character.size() == 1 || character == "\r\n") {
        const char c = character[0];
        if (c == ' ' || (c >= '\t' && c <= '\r')) return CharacterClass::whiteSpace;
        if (c == '\'') return CharacterClass::apostrophe;
        // "#" and "*" carry the Emoji property.
        const bool isAlphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (isAlphanumeric || c == '#' || c == '*') return CharacterClass::word;
        // A lone byte at or above 0x80 is not a whole character and falls through to the
        // property-based checks below.
        if (static_cast<unsigned char>(c) < 0x80) return CharacterClass::punctuation;
    }
    size_t i = 0;
    // Only the first scalar decides white space, so a space followed by a combining mark still
    // counts as white space.
    if (text::isWhiteSpace(text::nextScalar(character, i))) return CharacterClass::whiteSpace;
    if (isSingleApostrophe(character)) return CharacterClass::apostrophe;
    return isWordCharacter(character) ? CharacterClass::word : CharacterClass::punctuation;
}

}  // namespace

const AppLogger& KokoroChunker::logger() {
    static const AppLogger instance("com.tessaro.tts", "KokoroChunker");
    return instance;
}

const std::set<char32_t>& KokoroChunker::apostropheCharacters() { return phoneticApostropheCharacters(); }

const std::set<char32_t>& KokoroChunker::noPrespaceCharacters() {
    // First scalars that appendSegment attaches to the preceding text without a space.
    static const std::set<char32_t> characters{U',', U';', U':', U'!', U'?', U'.', 0x2026, 0x2014,
                                               0x2013, 0x0027, 0x0022, U')', U']', U'}', 0x201D, 0x2019};
    return characters;
}

std::string KokoroChunker::collapseNewlines(std::string_view value) {
    // A CR LF pair, or any run of breaks, leaves only empty pieces between, which are dropped.
    const std::vector<std::string_view> lines = text::splitLines(value);
    // A single line is returned untouched, without trimming.
    if (lines.size() == 1) return std::string(value);
    std::string collapsed;
    for (const std::string_view line : lines) {
        if (line.empty()) continue;
        // Non-empty lines are joined with one space: "a\n\nb" becomes "a b".
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += line;
    }
    return collapsed;
}

KokoroChunker::Sentences KokoroChunker::splitIntoSentences(std::string_view value) {
    Sentences result;
    // The dominant language drives sentence detection and defaults to "en" when none is found; it
    // is returned with the sentences.
    result.language = text::dominantLanguage(value).value_or("en");
    for (const text::TextRange& range : text::sentenceRanges(value, *result.language)) {
        const std::string_view sentence = trimmedOfBlanksAndNewlines(value.substr(range.begin, range.end - range.begin));
        if (!sentence.empty()) result.sentences.emplace_back(sentence);
    }
    // When every sentence trims to empty, the untrimmed input stays as the only sentence, so the
    // list is never empty.
    if (result.sentences.empty()) result.sentences.emplace_back(value);
    return result;
}

// "Hi, there!" gives the word "Hi", the mark ",", the word "there" and the mark "!".
std::vector<KokoroChunker::AtomToken> KokoroChunker::tokenizeAtoms(std::string_view value) {
    std::vector<AtomToken> atoms;
    std::string word;
    const auto flushWord = [&] {
        if (word.empty()) return;
        atoms.push_back({word, WordAtom{word}});
        word.clear();
    };
    for (const std::string_view character : text::graphemeClusters(value)) {
        switch (characterClass(character)) {
            case CharacterClass::whiteSpace: flushWord(); break;
            // Every character in the apostrophe set is stored as an ASCII apostrophe inside the
            // word and does not end it.
            case CharacterClass::apostrophe: word += '\''; break;
            case CharacterClass::word: word += character; break;
            case CharacterClass::punctuation: {
                flushWord();
                std::string mark(character);
                atoms.push_back({mark, PunctuationAtom{mark}});
                break;
            }
        }
    }
    flushWord();
    return atoms;
}

std::string KokoroChunker::normalize(std::string_view word) {
    // The ASCII path lowercases and keeps only letters, digits and apostrophes: "It's#1" becomes
    // "it's1", and "#" or "*" alone, though word characters, normalize to empty.
    if (text::isAsciiText(word)) {
        std::string form;
        for (const char c : word) {
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '\'') form += lower;
        }
        return form;
    }
    // Other text is lowercased first. Each scalar is then kept only when it is a letter, a mark, a
    // decimal digit or an apostrophe, copied as its UTF-8 bytes.
    const std::string lower = text::lowercased(word);
    std::string form;
    form.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        const size_t start = i;
        const char32_t scalar = text::nextScalar(lower, i);
        const text::GeneralCategory category = text::generalCategory(scalar);
        if (text::isLetter(category) || text::isMark(category) || category == text::GeneralCategory::decimalNumber ||
            scalar == U'\'') {
            form.append(lower, start, i - start);
        }
    }
    return form;
}

std::vector<std::string> KokoroChunker::splitByPunctuation(std::string_view value) {
    std::vector<std::string> clauses;
    // Empty input gives no clauses; any other input gives at least one.
    if (value.empty()) return clauses;
    const auto appendClause = [&](size_t begin, size_t end) {
        const std::string_view clause = trimmedOfBlanksAndNewlines(value.substr(begin, end - begin));
        if (!clause.empty()) clauses.emplace_back(clause);
    };
    size_t cutStart = 0;
    for (const text::WordToken& token : text::wordTokens(value)) {
        if (!token.isPunctuation) continue;
        // A mark already swallowed by the previous cut (", ," read as ", " and ",") cuts nothing.
        if (token.range.end <= cutStart) continue;
        const std::string_view mark = value.substr(token.range.begin, token.range.end - token.range.begin);
        // Only marks containing a comma, semicolon or colon cut; "." or "!" stay inside the
        // clause.
        if (mark.find_first_of(",;:") == std::string_view::npos) continue;
        size_t cutEnd = token.range.end;
        const std::string_view rest = value.substr(cutEnd);
        // When the mark is followed by one of these pairs, the cut takes the pair too, and a mark
        // token inside it is then skipped by the check above.
        for (const std::string_view follower : {": ", "; ", ", "}) {
            if (rest.starts_with(follower)) {
                cutEnd += follower.size();
                break;
            }
        }
        // Clauses are trimmed and keep their mark: "a, b; c" gives "a,", "b;" and "c".
        appendClause(cutStart, cutEnd);
        cutStart = cutEnd;
    }
    appendClause(cutStart, value.size());
    // If every clause trimmed to empty, the whole value is returned as one clause.
    if (clauses.empty()) clauses.emplace_back(value);
    return clauses;
}

std::string KokoroChunker::appendSegment(std::string_view base, std::string_view segment) {
    const std::string_view trimmed = trimmedOfBlanksAndNewlines(segment);
    // A blank segment leaves base unchanged; an empty base takes the trimmed segment with no
    // leading space.
    if (trimmed.empty()) return std::string(base);
    if (base.empty()) return std::string(trimmed);
    size_t i = 0;
    const char32_t first = text::nextScalar(trimmed, i);
    std::string joined(base);
    // "Hello" plus "world" gives "Hello world", while "Hello" plus "," gives "Hello," since the
    // comma is in the no-prespace set.
    if (!noPrespaceCharacters().contains(first)) joined += ' ';
    joined += trimmed;
    return joined;
}

}  // namespace tessaro
