/*
 * Builds a shared pronunciation fixture for the Kokoro chunker tests, picks the chunker's messages
 * out of captured logs, and sets up a temporary home for grapheme-to-phoneme model files.
 * makeLexicons fills both word tables, then derives the allowed-token vocabulary from every token
 * they use plus a fixed list of extra tokens, the blank and marks. chunkerLexicons builds that
 * fixture once and hands every caller the same object. ChunkerG2PHome resets both shared G2P
 * models when it is built and again when it is destroyed, so each test starts without previously
 * loaded models.
 */
#include "tests/support/tts/ChunkerLexicon.h"

#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/G2P/MultilingualG2PModel.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro::testing::tts {

namespace {

// The lower table is keyed by lowercase spelling. "US" lives only in the case-sensitive table,
// with tokens different from those of "us".
ChunkerLexicons makeLexicons() {
    ChunkerLexicons lexicons;
    lexicons.lower = {
        {"cat", {"k", "æ", "t"}},
        {"bus", {"b", "ʌ", "s"}},
        {"city", {"s", "ɪ", "t", "i"}},
        {"boss", {"b", "ɔ", "s"}},
        {"rate", {"ɹ", "A", "t"}},
        {"want", {"w", "ɑ", "n", "t"}},
        {"need", {"n", "i", "d"}},
        {"agree", {"ə", "ɡ", "ɹ", "i"}},
        {"make", {"m", "A", "k"}},
        {"run", {"ɹ", "ʌ", "n"}},
        {"get", {"ɡ", "ɛ", "t"}},
        {"picnic", {"p", "ɪ", "k", "n", "ɪ", "k"}},
        {"forty", {"f", "ɔ", "ɹ", "t", "i"}},
        {"two", {"t", "u"}},
        {"one", {"w", "ʌ", "n"}},
        {"three", {"θ", "ɹ", "i"}},
        {"four", {"f", "ɔ", "ɹ"}},
        {"five", {"f", "I", "v"}},
        {"six", {"s", "ɪ", "k", "s"}},
        {"seven", {"s", "ɛ", "v", "ə", "n"}},
        {"eight", {"A", "t"}},
        {"nine", {"n", "I", "n"}},
        {"hello", {"h", "ə", "l", "O"}},
        {"world", {"w", "ɜ", "ɹ", "l", "d"}},
        {"good", {"ɡ", "ʊ", "d"}},
        {"morning", {"m", "ɔ", "ɹ", "n", "ɪ", "ŋ"}},
        {"us", {"ʌ", "s"}},
        {"a", {"ə"}},
        {"b", {"b", "i"}},
        {"c", {"s", "i"}},
        {"stop", {"s", "t", "ɑ", "p"}},
        {"go", {"ɡ", "O"}},
        {"first", {"f", "ɜ", "ɹ", "s", "t"}},
        {"second", {"s", "ɛ", "k", "ə", "n", "d"}},
        {"third", {"θ", "ɜ", "ɹ", "d"}},
        {"part", {"p", "ɑ", "ɹ", "t"}},
        {"the", {"ð", "ə"}},
        {"and", {"æ", "n", "d"}},
    };
    lexicons.caseSensitive = {{"US", {"j", "u", "ɛ", "s"}}};
    // Walking both tables puts every token that any lexicon entry uses into the vocabulary, so
    // adding a word here needs no separate vocabulary edit.
    for (const auto* table : {&lexicons.lower, &lexicons.caseSensitive}) {
        for (const auto& [word, tokens] : *table) lexicons.vocabulary.insert(tokens.begin(), tokens.end());
    }
    // The suffix tokens of the stemming rules, the letter names' extra tokens, the blank and marks.
    for (const char* token : {"z", "ᵻ", "ɾ", "ŋ", "ɪ", "ɛ", "e", "ʤ", "ʧ", "a", "o", "j", "r", "l", "əl", " ", ",",
                              ".", "!", "?", ";", ":", "'", "\"", "-", "…"}) {
        lexicons.vocabulary.insert(token);
    }
    return lexicons;
}

}  // namespace

const ChunkerLexicons& chunkerLexicons() {
    // As a function-local static, it is built on the first call only, with initialization that is
    // thread-safe under C++11. Later calls return the same object.
    static const ChunkerLexicons lexicons = makeLexicons();
    return lexicons;
}

// Keeps only entries whose category is exactly "KokoroChunker" and whose type matches, in capture
// order. The result is empty when there are none.
std::vector<std::string> chunkerMessages(const LogCapture& capture, platform::system::LogType type) {
    std::vector<std::string> messages;
    for (const auto& entry : capture.entries()) {
        if (entry.category == "KokoroChunker" && entry.type == type) messages.push_back(entry.message);
    }
    return messages;
}

// Members are built before this body runs, so home_ already exists and CI is already unset when
// the models are reset and the files are written. With std::nullopt, no model files are written at
// all.
ChunkerG2PHome::ChunkerG2PHome(const std::optional<std::map<std::string, G2PWordScript>>& script) {
    G2PModel::shared().resetForTesting();
    MultilingualG2PModel::shared().resetForTesting();
    // The files go into home_'s Kokoro cache folder, which is where the model calls look once the
    // shared state is reset.
    if (script) writeScriptedEnglishG2PModels(kokoroCacheFolder(home_), *script);
}

// This body runs before members are destroyed, so the shared models drop anything loaded from this
// home before the temporary home itself goes away.
ChunkerG2PHome::~ChunkerG2PHome() {
    G2PModel::shared().resetForTesting();
    MultilingualG2PModel::shared().resetForTesting();
}

}  // namespace tessaro::testing::tts
