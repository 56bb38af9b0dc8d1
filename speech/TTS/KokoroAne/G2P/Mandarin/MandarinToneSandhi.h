#pragma once

#include <vector>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

namespace tessaro {

// Tone sandhi from pinyin alone: 不 and 一 before other tones, then runs of third tones.
struct MandarinToneSandhi {
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
    // The same, but a "yi" whose origin keeps its tone (a 一 read from digits) is left out of the
    // 一 rule; syllables past the origins follow the rules.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<MandarinPinyinNormalizer::SyllableOrigin>& origins);
};

// Third-tone runs: every syllable of a run of two or more tone-3 syllables in [begin, end) but
// the last gets tone 2. Shared by both sandhi forms.
void applyThirdToneRuns(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end);

}  // namespace tessaro
