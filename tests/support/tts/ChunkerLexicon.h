#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/SystemLog.h"
#include "speech/TTS/Kokoro/KokoroChunker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/G2PModels.h"

namespace tessaro::testing::tts {

// A small Kokoro pronunciation fixture holding the chunker's sample words: "cat", "bus", "city",
// "boss", "rate", "want", "need", "agree", "make", "run", "get", "picnic", "forty", "two", "one",
// "hello", "world", "good", "morning", "us" (and "US" in the case-sensitive table), the letters
// "a", "b", "c" and the words of a few example sentences. "twenty" is left out on purpose.
struct ChunkerLexicons {
    KokoroChunker::Lexicon lower;
    KokoroChunker::Lexicon caseSensitive;
    // Every token the lexicons use, the blank " " and the marks , . ! ? ; : ' " - … (not "%").
    KokoroChunker::AllowedTokens vocabulary;
};

const ChunkerLexicons& chunkerLexicons();

// The messages the chunker logged of one type (warnings are errors in the system log), in order.
std::vector<std::string> chunkerMessages(const LogCapture& capture, platform::system::LogType type);

// A temporary home whose Kokoro folder holds the word-scripted English grapheme-to-phoneme pair
// (when given a script), with CI unset and the shared models forgotten before and after, so the
// chunker's model calls see exactly these files.
class ChunkerG2PHome {
public:
    using Script = std::map<std::string, G2PWordScript>;
    // Nothing writes no model files; the default script makes every word decode to nothing.
    explicit ChunkerG2PHome(const std::optional<Script>& script = Script{});
    ~ChunkerG2PHome();
    ChunkerG2PHome(const ChunkerG2PHome&) = delete;
    ChunkerG2PHome& operator=(const ChunkerG2PHome&) = delete;

    const TemporaryHome& home() const { return home_; }

private:
    TemporaryHome home_;
    ScopedEnvironment noCI_{"CI", std::nullopt};
};

}  // namespace tessaro::testing::tts
