/*
 * Holds user pronunciation overrides as a compact table that does not change once built.
 * LexiconBuilder gathers entries from a map or from "word = phonemes" lines and stores each
 * distinct token string once. finish then sorts the entries by word, keeps the last entry given
 * for each word, and builds the lower-case and normalized alias lists. phonemes looks up the exact
 * word, then its lower-cased form, then its normalized form, each by binary search. The built
 * Storage is held through a shared_ptr to const, so nothing changes it after the build.
 */
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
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

TTSError formatError(size_t lineNumber, const std::string& reason) {
    return TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(lineNumber) + reason);
}

// Blankness is decided by the first scalar of the grapheme cluster alone.
bool isBlankPhonemeCharacter(std::string_view character) {
    size_t i = 0;
    return platform::text::isWhiteSpace(platform::text::nextScalar(character, i));
}

// Indices are stored as uint32_t; a table past 4294967295 entries throws length_error rather than
// wrapping.
uint32_t checkedIndex(size_t index) {
    if (index > std::numeric_limits<uint32_t>::max()) throw std::length_error("custom lexicon too large");
    return static_cast<uint32_t>(index);
}

}  // namespace

// Entries sorted by word; their tokens as numbers into one table of distinct tokens. The two
// lookup forms keep only the words whose own entry does not already decide them.
struct TtsCustomLexicon::Storage {
    // firstToken and tokenCount select a run of tokenIds, and each id indexes tokens; firstToken 4
    // with tokenCount 3 reads tokenIds[4], [5] and [6].
    struct Entry {
        std::string key;
        uint32_t firstToken = 0;
        uint32_t tokenCount = 0;
        bool isOwnLowercase = false;   // the key is its own lower-cased form
        bool isOwnNormalized = false;  // the key is its own normalized form
    };
    // entry is an index into entries, so it is valid only once entries is final; finish builds
    // aliases after duplicate words are removed.
    struct Alias {
        std::string key;
        uint32_t entry = 0;
    };

    std::vector<std::string> tokens;
    std::vector<uint32_t> tokenIds;
    std::vector<Entry> entries;
    std::vector<Alias> lowercase;
    std::vector<Alias> normalized;

    // The binary search relies on entries being sorted by key, which finish guarantees.
    const Entry* find(std::string_view key) const {
        const auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                            [](const Entry& entry, std::string_view k) { return entry.key < k; });
        return found != entries.end() && found->key == key ? &*found : nullptr;
    }

    // The binary search relies on the aliases being sorted by key, which decidedAliases
    // guarantees.
    static const Alias* find(const std::vector<Alias>& aliases, std::string_view key) {
        const auto found = std::lower_bound(aliases.begin(), aliases.end(), key,
                                            [](const Alias& alias, std::string_view k) { return alias.key < k; });
        return found != aliases.end() && found->key == key ? &*found : nullptr;
    }

    std::vector<std::string> tokensOf(const Entry& entry) const {
        std::vector<std::string> result;
        result.reserve(entry.tokenCount);
        for (uint32_t i = 0; i < entry.tokenCount; ++i) result.push_back(tokens[tokenIds[entry.firstToken + i]]);
        return result;
    }

    // The preferred entry for a lower-cased (respectively normalized) word: the canonical one, an
    // entry spelled exactly so, when there is one; else the first key in string order.
    const Entry* lowercaseEntry(std::string_view lower) const {
        // An entry spelled exactly as the lower form decides it. With only "US" and "Us" present,
        // "us" has no own entry, and the alias gives "US" because 'S' sorts before 's'.
        if (const Entry* own = find(lower); own != nullptr && own->isOwnLowercase) return own;
        const Alias* alias = find(lowercase, lower);
        return alias == nullptr ? nullptr : &entries[alias->entry];
    }

    const Entry* normalizedEntry(std::string_view form) const {
        if (const Entry* own = find(form); own != nullptr && own->isOwnNormalized) return own;
        const Alias* alias = find(normalized, form);
        return alias == nullptr ? nullptr : &entries[alias->entry];
    }
};

namespace {

using Storage = TtsCustomLexicon::Storage;

// Collects entries in any order (a later one for the same word wins) and interns their tokens.
// The lower-cased word kept to its letters, marks, digits and apostrophes, every phonetic
// apostrophe written as "'".
std::string normalizedLower(std::string_view lower) {
    // A cluster that is a single phonetic apostrophe scalar becomes ASCII "'", so spellings that
    // differ only in the apostrophe character share one form.
    const std::set<char32_t>& apostrophes = phoneticApostropheCharacters();
    std::string normalized;
    for (const std::string_view character : platform::text::graphemeClusters(lower)) {
        size_t i = 0;
        const char32_t first = platform::text::nextScalar(character, i);
        if (i == character.size() && apostrophes.contains(first)) {
            normalized += '\'';
            continue;
        }
        // Other clusters keep only letters, marks, decimal digits and ASCII apostrophes:
        // "rock-n-roll" gives "rocknroll", and "!!!" gives an empty form.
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

class LexiconBuilder {
public:
    // Records where the next entry's tokens start in tokenIds.
    void beginEntry() { firstToken_ = storage_.tokenIds.size(); }

    void addToken(std::string_view token) {
        // A new token gets the next number, the current size of tokens, and a repeat reuses its
        // number: "k", "a", "t", "k" are stored as ids 0, 1, 2, 0.
        const auto [found, isNew] = tokenNumbers_.try_emplace(std::string(token), checkedIndex(storage_.tokens.size()));
        if (isNew) storage_.tokens.emplace_back(token);
        storage_.tokenIds.push_back(found->second);
    }

    // parse uses this to tell whether a blank falls after a token of the current entry.
    bool hasTokensSinceBegin() const { return storage_.tokenIds.size() > firstToken_; }

    // The count is the number of tokens added since beginEntry; the map constructor can end an
    // entry with none, and parse rejects that case before calling.
    void endEntry(std::string key) {
        storage_.entries.push_back({std::move(key), checkedIndex(firstToken_),
                                    checkedIndex(storage_.tokenIds.size() - firstToken_), false, false});
    }

    // The function is rvalue-qualified because it moves storage_ out, leaving the builder spent.
    // Duplicate words are removed first, so the alias indices point at final positions.
    std::shared_ptr<const Storage> finish() && {
        keepLastOfEachKey();
        std::vector<Storage::Alias> lowercase;
        std::vector<Storage::Alias> normalized;
        for (size_t index = 0; index < storage_.entries.size(); ++index) {
            Storage::Entry& entry = storage_.entries[index];
            std::string lower = platform::text::lowercased(entry.key);
            std::string form = normalizedLower(lower);
            entry.isOwnLowercase = lower == entry.key;
            entry.isOwnNormalized = form == entry.key;
            // Every entry gets both flags; an alias is made only when the entry is not its own
            // form, and never for an empty normalized form.
            if (!entry.isOwnLowercase) lowercase.push_back({std::move(lower), checkedIndex(index)});
            if (!form.empty() && !entry.isOwnNormalized) normalized.push_back({std::move(form), checkedIndex(index)});
        }
        storage_.lowercase = decidedAliases(std::move(lowercase), &Storage::Entry::isOwnLowercase);
        storage_.normalized = decidedAliases(std::move(normalized), &Storage::Entry::isOwnNormalized);
        storage_.entries.shrink_to_fit();
        storage_.tokenIds.shrink_to_fit();
        return std::make_shared<const Storage>(std::move(storage_));
    }

private:
    // Sorted by word, the last entry given for a word kept and the tokens of the others dropped.
    void keepLastOfEachKey() {
        auto& entries = storage_.entries;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Storage::Entry& a, const Storage::Entry& b) { return a.key < b.key; });
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
        // With no duplicate words, tokenIds already matches the entries and is left as it is.
        if (kept == entries.size()) return;
        entries.resize(kept);
        // tokenIds is rebuilt in sorted entry order and each firstToken is rewritten to match; the
        // tokens table itself stays as built.
        std::vector<uint32_t> ids;
        for (Storage::Entry& entry : entries) {
            const auto first = storage_.tokenIds.begin() + entry.firstToken;
            entry.firstToken = checkedIndex(ids.size());
            ids.insert(ids.end(), first, first + entry.tokenCount);
        }
        storage_.tokenIds = std::move(ids);
    }

    // One alias per form, the first key in string order (entries are visited in that order); none
    // where an entry spelled as the form decides it.
    std::vector<Storage::Alias> decidedAliases(std::vector<Storage::Alias> aliases, bool Storage::Entry::*isOwn) const {
        // The stable sort keeps entry index order, which is key order, among aliases with the same
        // form.
        std::stable_sort(aliases.begin(), aliases.end(),
                         [](const Storage::Alias& a, const Storage::Alias& b) { return a.key < b.key; });
        std::vector<Storage::Alias> decided;
        for (Storage::Alias& alias : aliases) {
            // Only the first alias of each form is kept.
            if (!decided.empty() && decided.back().key == alias.key) continue;
            // Skipped when an entry spelled as the form is its own form, because lowercaseEntry
            // and normalizedEntry check that entry before the aliases.
            if (const Storage::Entry* own = storage_.find(alias.key); own != nullptr && own->*isOwn) continue;
            decided.push_back(std::move(alias));
        }
        decided.shrink_to_fit();
        return decided;
    }

    Storage storage_;
    std::unordered_map<std::string, uint32_t> tokenNumbers_;
    size_t firstToken_ = 0;
};

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

TtsCustomLexicon::TtsCustomLexicon(const PhonemeMap& entries) {
    LexiconBuilder builder;
    for (const auto& [key, phonemes] : entries) {
        builder.beginEntry();
        for (const std::string& token : phonemes) builder.addToken(token);
        builder.endEntry(key);
    }
    storage_ = std::move(builder).finish();
}

// Parses "word = phonemes" lines into a lexicon; blank lines and lines starting with '#' are
// skipped but still counted for error messages.
TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) {
    // Drops a leading byte order mark so it does not become part of the first word.
    text = platform::text::withoutByteOrderMark(text);
    LexiconBuilder builder;
    size_t lineNumber = 0;
    size_t start = 0;
    // Lines end at every newline scalar, so "\r\n" leaves an empty line between.
    for (size_t i = 0; start <= text.size();) {
        const size_t at = i;
        const bool isEnd = i >= text.size();
        // Steps one scalar at a time; only a newline scalar, or the end of the text, closes a
        // line.
        if (!isEnd && !platform::text::contains(ScalarSet::newlines, platform::text::nextScalar(text, i))) continue;
        ++lineNumber;
        const std::string_view line = platform::text::trimmed(text.substr(start, at - start), ScalarSet::whitespaces);
        start = isEnd ? text.size() + 1 : i;
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first '=', so any later '=' stays in the phoneme text and becomes a
        // token.
        const size_t separator = line.find('=');
        if (separator == std::string_view::npos) throw formatError(lineNumber, ": missing '=' separator");
        std::string word(platform::text::trimmed(line.substr(0, separator), ScalarSet::whitespaces));
        const std::string_view phonemeText = platform::text::trimmed(line.substr(separator + 1), ScalarSet::whitespaces);
        if (word.empty()) throw formatError(lineNumber, ": empty word");
        if (phonemeText.empty()) throw formatError(lineNumber, ": empty phonemes for '" + word + "'");
        // Each non-blank character is a token; a run of blanks between two of them is one " " token.
        builder.beginEntry();
        bool blankPending = false;
        // Blanks before the first token are dropped, and a blank run between tokens becomes one "
        // ": "a b  c" gives "a", " ", "b", " ", "c".
        for (const std::string_view character : platform::text::graphemeClusters(phonemeText)) {
            if (isBlankPhonemeCharacter(character)) {
                blankPending = builder.hasTokensSinceBegin();
                continue;
            }
            if (blankPending) builder.addToken(" ");
            blankPending = false;
            builder.addToken(character);
        }
        // Guards against an entry whose phoneme text produced no token.
        if (!builder.hasTokensSinceBegin()) throw formatError(lineNumber, ": no valid phonemes for '" + word + "'");
        builder.endEntry(std::move(word));
    }
    return TtsCustomLexicon(std::move(builder).finish());
}

// Errors from reading the file propagate unchanged; format errors come from parse.
TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& path) {
    return parse(platform::text::readUtf8File(path));
}

const TtsCustomLexicon& TtsCustomLexicon::empty() {
    // A static local made once; every caller shares the same instance.
    static const TtsCustomLexicon lexicon;
    return lexicon;
}

// Counts distinct words, since duplicates were removed when the lexicon was built.
bool TtsCustomLexicon::isEmpty() const { return storage_->entries.empty(); }

size_t TtsCustomLexicon::count() const { return storage_->entries.size(); }

TtsCustomLexicon::PhonemeMap TtsCustomLexicon::entries() const {
    PhonemeMap map;
    // Entries are stored in key order, so each new key goes at the end.
    for (const Storage::Entry& entry : storage_->entries) map.emplace_hint(map.end(), entry.key, storage_->tokensOf(entry));
    return map;
}

TtsCustomLexicon::PhonemeMap TtsCustomLexicon::lowercaseEntries() const {
    PhonemeMap map;
    for (const Storage::Entry& entry : storage_->entries) {
        std::string lower = platform::text::lowercased(entry.key);
        // Each lower form is added once. preferred is never null: either an entry spelled as the
        // lower form is its own lower form, or an alias for that form was kept.
        if (map.contains(lower)) continue;
        const Storage::Entry* preferred = storage_->lowercaseEntry(lower);
        map.emplace(std::move(lower), storage_->tokensOf(*preferred));
    }
    return map;
}

std::optional<std::vector<std::string>> TtsCustomLexicon::phonemes(std::string_view word) const {
    if (const Storage::Entry* exact = storage_->find(word)) return storage_->tokensOf(*exact);
    const std::string lower = platform::text::lowercased(word);
    if (const Storage::Entry* entry = storage_->lowercaseEntry(lower)) return storage_->tokensOf(*entry);
    const std::string normalized = normalizedLower(lower);
    // Without this check, a word made only of punctuation, such as "!!!", could match an entry
    // stored under the empty key.
    if (normalized.empty()) return std::nullopt;
    if (const Storage::Entry* found = storage_->normalizedEntry(normalized)) return storage_->tokensOf(*found);
    return std::nullopt;
}

// On a shared word the other lexicon wins, and the result is rebuilt from scratch through the map
// constructor.
TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    PhonemeMap combined = entries();
    for (auto& [word, phonemes] : other.entries()) combined[word] = std::move(phonemes);
    return TtsCustomLexicon(combined);
}

}  // namespace tessaro
