#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/Shared/AppLogger.h"

namespace tessaro {

// English text to the phoneme string the StyleTTS2 symbol table reads: each word from the
// lexicon, else from the shared grapheme-to-phoneme model, else its letters as written.
// Immutable; any thread. Words are pronounced one after another.
class StyleTTS2Phonemizer {
public:
    using WordMap = std::unordered_map<std::string, std::vector<std::string>>;

    // Words are matched by canonical equivalence: a word spelled with combining marks finds the
    // entry of its precomposed spelling and the other way round.
    StyleTTS2Phonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes);

    // Words and punctuation marks joined by single spaces; "" for blank text. Throws
    // StyleTTS2Error::phonemizationFailed when no token is punctuation or resolved.
    std::string phonemize(std::string_view text) const;
    // The symbol ids of phonemize(text), the pad first.
    std::vector<int32_t> encode(std::string_view text) const;

    // The lexicon's one-letter diphthong codes A, O, I, Y and W spelled out.
    static std::string expandMisakiShorthand(std::string_view phonemes);

private:
    // The words re-keyed by their composed form.
    static WordMap composedKeys(WordMap words);
    static std::vector<std::string> splitWords(std::string_view text);
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    static std::string normalizeKey(std::string_view word);

    AppLogger logger_{"StyleTTS2Phonemizer"};
    WordMap wordToPhonemes_;
    WordMap caseSensitiveWordToPhonemes_;
};

}  // namespace tessaro
