#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"

#include <algorithm>
#include <unordered_set>

#include "platform/foundation/FileContents.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {
namespace {

constexpr size_t maxLexiconFileBytes = 64u << 20;

KokoroAneError lexiconError(const std::string& message) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Every character a bopomofo token may hold: the symbols' characters, the tone digits and the
// punctuation the pipeline keeps.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    static const std::unordered_set<std::string> allowed = [] {
        std::unordered_set<std::string> characters;
        const auto addCharactersOf = [&](std::string_view symbols) {
            for (const std::string_view character : platform::text::graphemeClusters(symbols)) {
                characters.emplace(character);
            }
        };
        for (const auto& [initial, symbol] : MandarinBopomofoMap::initialMap()) addCharactersOf(symbol);
        for (const auto& [final, symbol] : MandarinBopomofoMap::finalMap()) addCharactersOf(symbol);
        for (const char digit : std::string_view("12345")) characters.emplace(1, digit);
        for (const auto& punctuation : MandarinBopomofoMap::allowedPunctuation()) addCharactersOf(punctuation);
        return characters;
    }();
    return allowed;
}

void validateBopomofo(std::string_view symbols, const std::string& word) {
    for (const std::string_view character : platform::text::graphemeClusters(symbols)) {
        if (!allowedBopomofoCharSet().contains(platform::text::nfc(character))) {
            throw lexiconError("'" + word + "' bopomofo token contains char '" + std::string(character) +
                               "' that is not in the v1.1-zh vocab");
        }
    }
}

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

int64_t longestKeyCharCount(const MandarinCustomLexicon::Entries& entries) {
    size_t longest = 0;
    for (const auto& [word, tokens] : entries) longest = std::max(longest, platform::text::graphemeCount(word));
    return static_cast<int64_t>(longest);
}

// The lines as an editor numbers them: LF, CR LF and a lone CR each end one.
std::vector<std::string_view> lexiconLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Fields split at runs of characters whose first scalar is white space.
std::vector<std::string_view> lexiconFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t fieldStart = 0;
    size_t position = 0;
    for (const std::string_view character : platform::text::graphemeClusters(line)) {
        size_t i = 0;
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

MandarinCustomLexicon::MandarinCustomLexicon(const Entries& entries) {
    for (const auto& [word, tokens] : entries) entries_[platform::text::nfc(word)] = tokens;
    maxKeyCharCount_ = longestKeyCharCount(entries_);
}

MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    for (const auto& [word, tokenTexts] : entries) {
        if (word.empty()) throw lexiconError("empty word");
        if (tokenTexts.empty()) throw lexiconError("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const auto& text : tokenTexts) tokens.push_back(parseToken(text, word));
        entries_[platform::text::nfc(word)] = std::move(tokens);
    }
    maxKeyCharCount_ = longestKeyCharCount(entries_);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon none;
    return none;
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> tokenTexts;
    const auto lines = lexiconLines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = platform::text::trimmed(lines[index], platform::text::ScalarSet::whitespaces);
        if (line.empty() || platform::text::graphemeClusters(line).front() == "#") continue;
        const auto fields = lexiconFields(line);
        const std::string lineNumber = std::to_string(index + 1);
        if (fields.size() < 2) throw lexiconError("line " + lineNumber + " has no tokens: '" + std::string(line) + "'");
        const std::string word(fields.front());
        auto [slot, isNew] = tokenTexts.try_emplace(platform::text::nfc(word));
        if (!isNew) throw lexiconError("duplicate word '" + word + "' on line " + lineNumber);
        slot->second.assign(fields.begin() + 1, fields.end());
    }
    return MandarinCustomLexicon(tokenTexts);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& url) {
    const std::string bytes = platform::foundation::readFileContents(url, maxLexiconFileBytes);
    if (!platform::text::isValidUtf8(bytes)) throw lexiconError("file is not valid UTF-8 at " + url.string());
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    MandarinCustomLexicon result = *this;
    for (const auto& [word, tokens] : other.entries_) result.entries_[word] = tokens;
    result.maxKeyCharCount_ = longestKeyCharCount(result.entries_);
    return result;
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(std::span<const std::string_view> characters,
                                                                                size_t start) const {
    if (entries_.empty() || start >= characters.size()) return std::nullopt;
    const size_t longest = std::min(characters.size() - start, static_cast<size_t>(maxKeyCharCount_));
    for (size_t length = longest; length >= 1; --length) {
        std::string key;
        for (size_t i = start; i < start + length; ++i) key += characters[i];
        const auto found = entries_.find(platform::text::nfc(key));
        if (found != entries_.end()) return Match{static_cast<int64_t>(length), found->second};
    }
    return std::nullopt;
}

}  // namespace tessaro
