#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

// Turns the text of one language into text-encoder ids. Implementations are immutable once made,
// so one may be used from any thread.
class MagpieLanguageTokenizer {
public:
    virtual ~MagpieLanguageTokenizer() = default;
    virtual MagpieLanguage language() const = 0;
    // Characters, words or phonemes without a token are dropped; no failure of its own.
    virtual std::vector<int32_t> encode(std::string_view text) const = 0;
    // Inline IPA tokens; a token missing from the token table throws MagpieError::invalidConstants.
    virtual std::vector<int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const = 0;
};

}  // namespace tessaro
