#include "speech/TTS/Kokoro/TtsCustomLexicon.h"

#include <utility>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/TextFile.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/SSML/PhoneticWords.h"

namespace tessaro {

namespace {

using platform::text::ScalarSet;

struct LexiconCandidate {
    std::string key;
    const std::vector<std::string>* phonemes;
    bool isCanonical;
};

// The canonical keys win when there are any; among them (or all) the key first in string order.
const std::vector<std::string>& selectPreferredPhonemes(const std::vector<LexiconCandidate>& candidates) {
    bool anyCanonical = false;
    for (const auto& candidate : candidates) anyCanonical = anyCanonical || candidate.isCanonical;
    const LexiconCandidate* best = nullptr;
    for (const auto& candidate : candidates) {
        if (anyCanonical && !candidate.isCanonical) continue;
        if (best == nullptr || candidate.key < best->key) best = &candidate;
    }
    return *best->phonemes;
}

// The lines of the text split at every newline scalar, so "\r\n" leaves an empty line between.
std::vector<std::string_view> lexiconLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        if (platform::text::contains(ScalarSet::newlines, platform::text::nextScalar(text, i))) {
            lines.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

TTSError formatError(size_t lineNumber, const std::string& reason) {
    return TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(lineNumber) + reason);
}

bool isBlankPhonemeCharacter(std::string_view character) {
    size_t i = 0;
    return platform::text::isWhiteSpace(platform::text::nextScalar(character, i));
}

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(PhonemeMap entries) : entries_(std::move(entries)) {
    std::map<std::string, std::vector<LexiconCandidate>> byLowercase;
    std::map<std::string, std::vector<LexiconCandidate>> byNormalized;
    for (const auto& [key, phonemes] : entries_) {
        std::string lower = platform::text::lowercased(key);
        const bool lowerIsKey = lower == key;
        byLowercase[std::move(lower)].push_back({key, &phonemes, lowerIsKey});
        std::string normalized = normalizeForLookup(key);
        if (normalized.empty()) continue;
        const bool normalizedIsKey = normalized == key;
        byNormalized[std::move(normalized)].push_back({key, &phonemes, normalizedIsKey});
    }
    for (const auto& [lower, candidates] : byLowercase) lowercaseEntries_[lower] = selectPreferredPhonemes(candidates);
    for (const auto& [normalized, candidates] : byNormalized) {
        normalizedEntries_[normalized] = selectPreferredPhonemes(candidates);
    }
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) {
    PhonemeMap entries;
    const std::vector<std::string_view> lines = lexiconLines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const size_t lineNumber = index + 1;
        const std::string_view line = platform::text::trimmed(lines[index], ScalarSet::whitespaces);
        if (line.empty() || line.front() == '#') continue;
        const size_t separator = line.find('=');
        if (separator == std::string_view::npos) throw formatError(lineNumber, ": missing '=' separator");
        const std::string word(platform::text::trimmed(line.substr(0, separator), ScalarSet::whitespaces));
        const std::string_view phonemeText = platform::text::trimmed(line.substr(separator + 1), ScalarSet::whitespaces);
        if (word.empty()) throw formatError(lineNumber, ": empty word");
        if (phonemeText.empty()) throw formatError(lineNumber, ": empty phonemes for '" + word + "'");
        std::vector<std::string> tokens = parsePhonemes(phonemeText);
        if (tokens.empty()) throw formatError(lineNumber, ": no valid phonemes for '" + word + "'");
        entries[word] = std::move(tokens);
    }
    return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& path) {
    return parse(platform::text::readUtf8File(path));
}

const TtsCustomLexicon& TtsCustomLexicon::empty() {
    static const TtsCustomLexicon lexicon;
    return lexicon;
}

std::optional<std::vector<std::string>> TtsCustomLexicon::phonemes(std::string_view word) const {
    if (const auto exact = entries_.find(std::string(word)); exact != entries_.end()) return exact->second;
    if (const auto lower = lowercaseEntries_.find(platform::text::lowercased(word)); lower != lowercaseEntries_.end()) {
        return lower->second;
    }
    const std::string normalized = normalizeForLookup(word);
    if (normalized.empty()) return std::nullopt;
    if (const auto found = normalizedEntries_.find(normalized); found != normalizedEntries_.end()) return found->second;
    return std::nullopt;
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    PhonemeMap combined = entries_;
    for (const auto& [word, phonemes] : other.entries_) combined[word] = phonemes;
    return TtsCustomLexicon(std::move(combined));
}

// Each non-blank character is a token; a run of blanks between two of them is one " " token.
std::vector<std::string> TtsCustomLexicon::parsePhonemes(std::string_view text) {
    std::vector<std::string> tokens;
    bool blankPending = false;
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        if (isBlankPhonemeCharacter(character)) {
            blankPending = !tokens.empty();
            continue;
        }
        if (blankPending) tokens.emplace_back(" ");
        blankPending = false;
        tokens.emplace_back(character);
    }
    return tokens;
}

std::string TtsCustomLexicon::normalizeForLookup(std::string_view word) {
    const std::string lower = platform::text::lowercased(word);
    const std::set<char32_t>& apostrophes = phoneticApostropheCharacters();
    std::string normalized;
    for (const std::string_view character : platform::text::graphemeClusters(lower)) {
        size_t i = 0;
        const char32_t first = platform::text::nextScalar(character, i);
        if (i == character.size() && apostrophes.contains(first)) {
            normalized += '\'';
            continue;
        }
        for (size_t j = 0; j < character.size();) {
            const char32_t scalar = platform::text::nextScalar(character, j);
            const auto category = platform::text::generalCategory(scalar);
            if (platform::text::isLetter(category) || platform::text::isMark(category) ||
                category == platform::text::GeneralCategory::decimalNumber || scalar == U'\'') {
                platform::text::appendUtf8(normalized, scalar);
            }
        }
    }
    return normalized;
}

}  // namespace tessaro
