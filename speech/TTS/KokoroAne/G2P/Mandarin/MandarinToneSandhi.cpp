/*
 * Applies tone sandhi from pinyin alone. One left-to-right pass over adjacent pairs changes "bu"
 * and "yi", then third-tone runs are resolved over the whole list. The two apply overloads differ
 * only in which "yi" syllables are exempt.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"

namespace tessaro {

// Tones 3,3,3 become 2,2,3. A lone 3 is unchanged.
void applyThirdToneRuns(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end) {
    size_t i = begin;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        size_t runEnd = i;
        while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
        if (runEnd - i >= 2) {
            for (size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
        }
        i = runEnd;
    }
}

namespace {

// Only the earlier syllable of a pair changes, so each test reads the following tone before any
// change. "yi" before tone 5 stays as it is.
template <typename KeepsTone>
void applySandhiWhere(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, KeepsTone keepsTone) {
    if (syllables.size() < 2) return;
    for (size_t i = 1; i < syllables.size(); ++i) {
        auto& previous = syllables[i - 1];
        const int64_t nextTone = syllables[i].tone;
        if (previous.base == "bu" && previous.tone == 4 && nextTone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1 && !keepsTone(i - 1)) {
            if (nextTone >= 1 && nextTone <= 3) previous.tone = 4;
            else if (nextTone == 4) previous.tone = 2;
        }
    }
    applyThirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    applySandhiWhere(syllables, [](size_t) { return false; });
}

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                               const std::vector<MandarinPinyinNormalizer::SyllableOrigin>& origins) {
    // Indexes past the end of origins are not exempt.
    applySandhiWhere(syllables, [&](size_t i) { return i < origins.size() && origins[i].keepsTone; });
}

}  // namespace tessaro
