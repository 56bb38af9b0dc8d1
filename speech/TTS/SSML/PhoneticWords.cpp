/*
 * Decides which grapheme clusters count as word characters for phoneme overrides, splits phoneme
 * strings into single scalars, and counts words in a text at given byte offsets.
 * phoneticWordCounts walks the text's grapheme clusters once, feeding each to a two-part state
 * (words closed so far, whether a word is open). For an offset that falls before a cluster's end,
 * it feeds only the part of that cluster before the offset to a copy of the state, so every offset
 * is answered in the same single pass.
 */
#include "speech/TTS/SSML/PhoneticWords.h"

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"

namespace tessaro {

const std::set<char32_t>& phoneticApostropheCharacters() {
    static const std::set<char32_t> characters{0x0027, 0x2019, 0x02BC, 0x201B, 0x2035, 0x2032};
    return characters;
}

bool isEmoji(std::string_view character) {
    for (size_t i = 0; i < character.size();) {
        const char32_t scalar = platform::text::nextScalar(character, i);
        if (platform::text::isEmojiPresentation(scalar) || platform::text::isEmoji(scalar)) return true;
    }
    return false;
}

bool isPhoneticWordCharacter(std::string_view character) {
    if (character.empty()) return false;
    size_t i = 0;
    const char32_t first = platform::text::nextScalar(character, i);
    const auto category = platform::text::generalCategory(first);
    if (platform::text::isLetter(category) || platform::text::isNumber(category)) return true;
    // The apostrophe rule applies only when the character is exactly one scalar (the read reached
    // its end), so an apostrophe carrying a combining mark is not accepted by this test.
    if (i == character.size() && phoneticApostropheCharacters().contains(first)) return true;
    return isEmoji(character);
}

std::vector<std::string> phonemeScalarTokens(std::string_view phonemes) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < phonemes.size();) {
        const size_t start = i;
        platform::text::nextScalar(phonemes, i);
        tokens.emplace_back(phonemes.substr(start, i - start));
    }
    return tokens;
}

std::vector<size_t> phoneticWordCounts(std::string_view text, const std::vector<size_t>& positions) {
    std::vector<size_t> counts;
    counts.reserve(positions.size());
    size_t count = 0;
    bool inWord = false;
    // A word is counted only when it closes: the first non-word character after an open word
    // counts it and closes it. A word still open at the end of the fed text therefore adds
    // nothing.
    const auto feed = [](std::string_view character, size_t& words, bool& open) {
        if (isPhoneticWordCharacter(character)) {
            open = true;
        } else if (open) {
            ++words;
            open = false;
        }
    };
    size_t next = 0;
    size_t clusterStart = 0;
    for (const std::string_view cluster : platform::text::graphemeClusters(text)) {
        const size_t clusterEnd = clusterStart + cluster.size();
        // Positions are ascending, so `next` only moves forwards. A position equal to this
        // cluster's end is left for the next cluster, where it sits at that cluster's start.
        for (; next < positions.size() && positions[next] < clusterEnd; ++next) {
            // A position inside the cluster cuts it: the cut text ends with the cluster's head.
            size_t words = count;
            // Copies keep the cut from touching the running state, which must still take the whole
            // cluster below.
            bool open = inWord;
            // A position at the cluster's start needs nothing fed, so it gets the count before the
            // cluster.
            if (positions[next] > clusterStart)
                feed(cluster.substr(0, positions[next] - clusterStart), words, open);
            counts.push_back(words);
        }
        feed(cluster, count, inWord);
        clusterStart = clusterEnd;
    }
    // Positions at the text's end come here. For "ab c" and position 4, "ab" was closed by the
    // blank and "c" is still open, so the count is 1.
    for (; next < positions.size(); ++next) counts.push_back(count);
    return counts;
}

}  // namespace tessaro
