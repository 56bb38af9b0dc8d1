#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"

#include <cstddef>

namespace tessaro {
namespace {

template <typename MayMerge, typename OnMerge>
void mergeErhuaWhere(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, MayMerge mayMerge, OnMerge onMerge) {
    if (syllables.size() < 2) return;
    // From the end, so a merged syllable is never looked at again as the one before an "er", and
    // the indices below the one removed keep their meaning.
    size_t i = syllables.size() - 1;
    while (i > 0) {
        auto& previous = syllables[i - 1];
        if (syllables[i].base == "er" && mayMerge(i) && !previous.base.empty() && previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            onMerge(i);
            i = i >= 2 ? i - 2 : 0;
        } else {
            --i;
        }
    }
}

}  // namespace

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    mergeErhuaWhere(syllables, [](size_t) { return true; }, [](size_t) {});
}

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                          std::vector<MandarinPinyinNormalizer::SyllableOrigin>& origins) {
    mergeErhuaWhere(
        syllables, [&](size_t i) { return i < origins.size() && origins[i].isErhuaSuffix; },
        [&](size_t i) { origins.erase(origins.begin() + static_cast<std::ptrdiff_t>(i)); });
}

}  // namespace tessaro
