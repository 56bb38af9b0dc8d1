/*
 * Builds and queries the user's pronunciation lexicon. parse splits text into lines and
 * white-space-separated fields, and collects each word under its NFC form with its token strings,
 * rejecting duplicates. The string-map constructor turns each token into a pinyin syllable or a
 * bopomofo string, rejecting tokens that MandarinBopomofoMap can't encode or whose characters fall
 * outside the symbol set. Entries live in an immutable Table shared by copies, which also holds
 * iterators in key order and the longest key's character count for longestMatch. The Entries
 * constructor and merged take tokens as given, without checks.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"

#include <algorithm>
#include <unordered_set>

#include "platform/foundation/FileContents.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinKeySearch.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {
namespace {

// 64 << 20 is 67,108,864 bytes, the cap passed to readFileContents.
constexpr size_t maxLexiconFileBytes = 64u << 20;

KokoroAneError lexiconError(const std::string& message) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Every character a bopomofo token may hold: the symbols' characters, the tone digits and the
// punctuation the pipeline keeps.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // Built once from the three tables. Symbols are split into grapheme clusters, so a symbol made
    // of several characters contributes each one separately.
    static const std::unordered_set<std::string> allowed = [] {
        std::unordered_set<std::string> characters;
        const auto addCharactersOf = [&](std::string_view symbols) {
            for (const std::string_view character : platform::text::graphemeClusters(symbols)) {
                characters.emplace(character);
            }
        };
        for (const auto& [initial, symbol] : MandarinBopomofoMap::initialMap()) addCharactersOf(symbol);
        for (const auto& [final, symbol] : MandarinBopomofoMap::finalMap()) addCharactersOf(symbol);
        // emplace(1, digit) builds a one-character string.
        for (const char digit : std::string_view("12345")) characters.emplace(1, digit);
        for (const auto& punctuation : MandarinBopomofoMap::allowedPunctuation()) addCharactersOf(punctuation);
        return characters;
    }();
    return allowed;
}

void validateBopomofo(std::string_view symbols, const std::string& word) {
    for (const std::string_view character : platform::text::graphemeClusters(symbols)) {
        // Each cluster is NFC-composed before the check, so a decomposed spelling of an allowed
        // character passes, while the token itself is stored as written.
        if (!allowedBopomofoCharSet().contains(platform::text::nfc(character))) {
            throw lexiconError("'" + word + "' bopomofo token contains char '" + std::string(character) +
                               "' that is not in the v1.1-zh vocab");
        }
    }
}

// A token starting with '@' is bopomofo, as in "@ㄏㄤ2". Any other token must be digit-form pinyin
// such as "zi4", and it is trial-encoded so that phonemizing it later can't fail.
MandarinCustomLexicon::Token parseToken(std::string_view token, const std::string& word) {
    using Token = MandarinCustomLexicon::Token;
    if (token.empty()) throw lexiconError("'" + word + "' has an empty token");
    if (token.front() == '@') {
        const std::string_view symbols = token.substr(1);
        if (symbols.empty()) throw lexiconError("'" + word + "' has a bare '@' token");
        validateBopomofo(symbols, word);
        return Token::bopomofo(std::string(symbols));
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        throw lexiconError("'" + word + "' has invalid pinyin token '" + std::string(token) +
                           "' (expected base+tone-digit, e.g. 'zi4')");
    }
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw lexiconError("'" + word + "' token '" + std::string(token) + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return Token::syllable(*syllable);
}

// The lines as an editor numbers them: LF, CR LF and a lone CR each end one.
std::vector<std::string_view> lexiconLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF is consumed as a single line end, so it doesn't produce an extra empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Fields split at runs of characters whose first scalar is white space.
std::vector<std::string_view> lexiconFields(std::string_view line) {
    // A field only closes when it has grown past its start, so runs of separators and separators
    // at either end produce no empty fields. For example, "中国  zhong1 guo2" gives three fields.
    std::vector<std::string_view> fields;
    size_t fieldStart = 0;
    size_t position = 0;
    for (const std::string_view character : platform::text::graphemeClusters(line)) {
        size_t i = 0;
        // A separator is judged by its first scalar, so a space carrying a combining mark is
        // dropped whole.
        const bool isSeparator = platform::text::isWhiteSpace(platform::text::nextScalar(character, i));
        if (isSeparator) {
            if (position > fieldStart) fields.push_back(line.substr(fieldStart, position - fieldStart));
            fieldStart = position + character.size();
        }
        position += character.size();
    }
    if (position > fieldStart) fields.push_back(line.substr(fieldStart, position - fieldStart));
    return fields;
}

}  // namespace

// sorted holds iterators into this Table's own entries. Since std::map iterates in key order,
// sorted is ordered by key with no separate sort.
struct MandarinCustomLexicon::Table {
    Entries entries;
    std::vector<Entries::const_iterator> sorted;  // every entry, in key order
    int64_t maxKeyCharCount = 0;

    explicit Table(Entries composedEntries) : entries(std::move(composedEntries)) {
        sorted.reserve(entries.size());
        size_t longest = 0;
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            sorted.push_back(entry);
            // Keys are measured in grapheme clusters, not bytes, to match the character span that
            // longestMatch compares.
            longest = std::max(longest, platform::text::graphemeCount(entry->first));
        }
        maxKeyCharCount = static_cast<int64_t>(longest);
    }
};

std::shared_ptr<const MandarinCustomLexicon::Table> MandarinCustomLexicon::tableOf(Entries entries) {
    return std::make_shared<const Table>(std::move(entries));
}

MandarinCustomLexicon::MandarinCustomLexicon() {
    // Every default-built lexicon shares this one empty table.
    static const std::shared_ptr<const Table> none = tableOf({});
    table_ = none;
}

MandarinCustomLexicon::MandarinCustomLexicon(const Entries& entries) {
    Entries composed;
    // Words that compose to the same NFC form collapse into one key, and the one later in the
    // input map's order wins.
    for (const auto& [word, tokens] : entries) composed[platform::text::nfc(word)] = tokens;
    table_ = tableOf(std::move(composed));
}

MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    Entries composed;
    for (const auto& [word, tokenTexts] : entries) {
        // An empty word or a word without tokens throws before any of its tokens are parsed.
        if (word.empty()) throw lexiconError("empty word");
        if (tokenTexts.empty()) throw lexiconError("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const auto& text : tokenTexts) tokens.push_back(parseToken(text, word));
        composed[platform::text::nfc(word)] = std::move(tokens);
    }
    table_ = tableOf(std::move(composed));
}

const MandarinCustomLexicon::Entries& MandarinCustomLexicon::entries() const { return table_->entries; }

int64_t MandarinCustomLexicon::maxKeyCharCount() const { return table_->maxKeyCharCount; }

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon none;
    return none;
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    text = platform::text::withoutByteOrderMark(text);
    std::map<std::string, std::vector<std::string>> tokenTexts;
    const auto lines = lexiconLines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = platform::text::trimmed(lines[index], platform::text::ScalarSet::whitespaces);
        // The line is trimmed first, so an indented "#" still marks a comment.
        if (line.empty() || platform::text::graphemeClusters(line).front() == "#") continue;
        const auto fields = lexiconFields(line);
        const std::string lineNumber = std::to_string(index + 1);
        if (fields.size() < 2) throw lexiconError("line " + lineNumber + " has no tokens: '" + std::string(line) + "'");
        const std::string word(fields.front());
        // Duplicates are found after composition, so two spellings of the same composed word
        // clash. The message shows the spelling as written.
        auto [slot, isNew] = tokenTexts.try_emplace(platform::text::nfc(word));
        if (!isNew) throw lexiconError("duplicate word '" + word + "' on line " + lineNumber);
        slot->second.assign(fields.begin() + 1, fields.end());
    }
    // Token checks happen in this constructor, so those errors name the word but not the line.
    return MandarinCustomLexicon(tokenTexts);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& url) {
    const std::string bytes = platform::foundation::readFileContents(url, maxLexiconFileBytes);
    // UTF-8 is checked on the raw bytes before parse strips a byte-order mark.
    if (!platform::text::isValidUtf8(bytes)) throw lexiconError("file is not valid UTF-8 at " + url.string());
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = this->entries();
    // Both key sets are already composed, so the keys are merged as they are, with the other
    // lexicon's tokens overwriting.
    for (const auto& [word, tokens] : other.entries()) entries[word] = tokens;
    MandarinCustomLexicon result;
    result.table_ = tableOf(std::move(entries));
    return result;
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(std::span<const std::string_view> characters,
                                                                                size_t start) const {
    const auto& sorted = table_->sorted;
    if (sorted.empty()) return std::nullopt;
    // Searches the sorted keys for matches from 1 up to the longest key's character count,
    // starting at characters[start]. The returned length counts characters, and the index selects
    // the entry's tokens.
    const auto found = longestMandarinKeyMatch(
        sorted.size(), [&](size_t i) { return std::string_view(sorted[i]->first); }, characters, start, 1,
        static_cast<size_t>(table_->maxKeyCharCount));
    if (!found) return std::nullopt;
    return Match{static_cast<int64_t>(found->length), sorted[found->index]->second};
}

}  // namespace tessaro
