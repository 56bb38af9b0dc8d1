#pragma once

#include <vector>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

namespace tessaro {

struct MandarinErhua {
    // Every "er" syllable that follows a syllable other than "er" becomes the r-colouring of that
    // syllable, which keeps its own base and tone. Only the pinyin is known here, so 二 and 而
    // merge as 儿 does.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
    // The same, but an "er" at index i merges only when origins[i] says it was read from 儿; an
    // index past the origins never merges. The origin of a merged "er" is removed with it, so the
    // origins stay one per syllable.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      std::vector<MandarinPinyinNormalizer::SyllableOrigin>& origins);
};

}  // namespace tessaro
