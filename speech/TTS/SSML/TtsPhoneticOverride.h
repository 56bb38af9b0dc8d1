#pragma once

#include <string>
#include <vector>

namespace tessaro {

// Phonemes the caller gave for one word of the text to be spoken. A list of overrides is ordered
// by ascending word index.
struct TtsPhoneticOverride {
    // Words before the overridden one in the text it belongs to, counted by the phonetic word
    // rule (PhoneticWords.h).
    int wordIndex = 0;
    std::vector<std::string> tokens;
    // The phoneme string split into single Unicode scalars, one string each.
    std::vector<std::string> scalarTokens;
    // The phoneme string as written.
    std::string raw;
    // The text of the overridden word.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace tessaro
