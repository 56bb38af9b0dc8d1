#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

namespace tessaro {

// The user's pronunciations of words, which win over the dictionary. Every token is checked when
// the lexicon is built, so a lexicon that exists can always be spelled. An immutable value; safe
// to read from any thread.
//
// File format (UTF-8): one word per line, then its tokens, separated by white space; a token is
// pinyin with a tone digit ("chong2") or "@" and bopomofo output ("@ㄏㄤ2"). Lines whose first
// character is "#" and blank lines are ignored. LF, CR LF and a lone CR end a line; a byte-order
// mark at the start is ignored.
class MandarinCustomLexicon {
public:
    struct Token {
        enum class Kind { syllable, bopomofo };

        static Token syllable(MandarinPinyinNormalizer::Syllable value) { return {Kind::syllable, std::move(value), {}}; }
        static Token bopomofo(std::string symbols) { return {Kind::bopomofo, {}, std::move(symbols)}; }

        Kind kind = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllableValue;  // the syllable case; erhua false when parsed
        std::string bopomofoText;                          // the bopomofo case, copied verbatim

        bool operator==(const Token&) const = default;
    };

    struct Match {
        int64_t length = 0;  // characters matched
        std::vector<Token> tokens;

        bool operator==(const Match&) const = default;
    };

    // Keys are kept in composed form: words compare by canonical equivalence.
    using Entries = std::map<std::string, std::vector<Token>>;

    MandarinCustomLexicon();
    // Never fails.
    explicit MandarinCustomLexicon(const Entries& entries);
    // Checks every word and token string; throws KokoroAneError.inputProcessingFailed.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

    static const MandarinCustomLexicon& empty();
    // Throw KokoroAneError.inputProcessingFailed; load passes a read failure on as the platform
    // reports it.
    static MandarinCustomLexicon parse(std::string_view text);
    static MandarinCustomLexicon load(const std::filesystem::path& url);

    // This lexicon's entries with the other's added; the other's tokens win for a shared word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    // The longest entry starting at characters[start] (user-perceived characters), compared by
    // canonical equivalence. Costs what the text shares with some word, not the longest word.
    std::optional<Match> longestMatch(std::span<const std::string_view> characters, size_t start) const;

    const Entries& entries() const;
    int64_t maxKeyCharCount() const;
    size_t count() const { return entries().size(); }
    bool isEmpty() const { return entries().empty(); }

    bool operator==(const MandarinCustomLexicon& other) const { return entries() == other.entries(); }

private:
    // The entries with their keys in sorted order, shared by copies: a lexicon never changes.
    struct Table;
    // Keys already composed.
    static std::shared_ptr<const Table> tableOf(Entries entries);

    std::shared_ptr<const Table> table_;
};

}  // namespace tessaro
