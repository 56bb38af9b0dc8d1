/*
 * Applies tone sandhi using word ranges and tags. One pass over adjacent pairs handles "bu" and
 * "yi", then third-tone runs are resolved inside each word, then at each boundary between adjacent
 * words. The ranges are clamped to the syllable count before any indexing.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.h"

#include <algorithm>
#include <optional>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"

namespace tessaro {

void MandarinToneSandhiPOS::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                  const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
    const size_t count = syllables.size();
    if (count < 2) return;
    // With 5 syllables, [3,9) becomes [3,5) and [7,9) becomes the empty [5,5).
    const auto clamped = [count](const WordRange& word) {
        const size_t upper = std::min(word.upperBound, count);
        return WordRange{std::min(word.lowerBound, upper), upper};
    };

    // The last word containing each syllable.
    std::vector<std::optional<size_t>> wordOf(count);
    // Later words overwrite earlier ones, so overlapping ranges take the last.
    for (size_t w = 0; w < words.size(); ++w) {
        const WordRange word = clamped(words[w]);
        for (size_t i = word.lowerBound; i < word.upperBound; ++i) wordOf[i] = w;
    }
    const auto isLoneNumeral = [&](size_t index) {
        if (!wordOf[index]) return false;
        const size_t w = *wordOf[index];
        const WordRange& word = words[w];
        return word.upperBound - word.lowerBound == 1 && w < tags.size() && tags[w] == "m";
    };

    for (size_t j = 0; j + 1 < count; ++j) {
        auto& current = syllables[j];
        const auto& next = syllables[j + 1];
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            // "shi bu shi": the syllable before "bu" matches the one after, so "bu" keeps tone 4.
            const bool isANotA = j > 0 && syllables[j - 1].base == next.base;
            if (!isANotA) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1 && !isLoneNumeral(j)) {
            if (next.tone >= 1 && next.tone <= 3) current.tone = 4;
            else if (next.tone == 4) current.tone = 2;
        }
    }

    for (const WordRange& word : words) {
        const WordRange inside = clamped(word);
        applyThirdToneRuns(syllables, inside.lowerBound, inside.upperBound);
    }
    // Boundaries are handled after the in-word runs. For words [0,2) and [2,3) with tones 3,3,3,
    // the first word becomes 2,3, and the boundary then gives 2,2,3.
    for (size_t m = 0; m + 1 < words.size(); ++m) {
        const WordRange left = clamped(words[m]);
        const WordRange right = clamped(words[m + 1]);
        if (left.lowerBound == left.upperBound || right.lowerBound == right.upperBound) continue;
        auto& last = syllables[left.upperBound - 1];
        if (last.tone == 3 && syllables[right.lowerBound].tone == 3) last.tone = 2;
    }
}

}  // namespace tessaro
