#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

namespace tessaro {

// Tone sandhi for a front end that knows word boundaries and part-of-speech tags: 不 keeps tone 4
// in the A-not-A pattern, a numeral 一 standing alone keeps tone 1, and third-tone runs are
// resolved inside words before the word boundaries.
struct MandarinToneSandhiPOS {
    // Half-open range of syllable indexes, [lowerBound, upperBound).
    struct WordRange {
        size_t lowerBound = 0;
        size_t upperBound = 0;
    };

    // One tag per word. Ranges reaching past the syllables are cut to them and words without a
    // tag count as untagged, so no input reads outside the lists.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<WordRange>& words, const std::vector<std::string>& tags);
};

}  // namespace tessaro
