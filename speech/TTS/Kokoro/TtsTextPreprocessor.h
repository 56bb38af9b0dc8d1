#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/SSML/TtsPhoneticOverride.h"

namespace tessaro {

struct TtsPreprocessingResult {
    std::string text;
    // From SSML phoneme elements and markdown phonetic spans, ordered by word index in text.
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const TtsPreprocessingResult&) const = default;
};

// English text normalization for Kokoro: SSML, numbers, currencies, clock times, decimals, units,
// abbreviations and markdown aliases become plain words, and phonetic spans become overrides.
struct TtsTextPreprocessor {
    TtsTextPreprocessor() = delete;

    // Never fails; pure, so any number of threads may call it at once.
    static TtsPreprocessingResult preprocessDetailed(std::string_view text);
};

}  // namespace tessaro
