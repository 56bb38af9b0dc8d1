#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// The composed form (NFC) of a text. A text composes character by character, so its
// user-perceived characters composed one by one spell its composed form.
std::string composedMandarinText(std::string_view text);

struct MandarinKeyMatch {
    size_t length = 0;  // characters matched
    size_t index = 0;   // of the key
};

// The longest key of minLength to maxLength characters that the characters from `start` on
// spell out, each composed. keyAt(i) gives key i as a std::string_view; the keys are composed,
// distinct and sorted ascending byte-wise. The prefix grows one character at a time and narrows
// the range of keys that begin with it, so a search costs what the text shares with some key,
// whatever the longest key is.
template <typename KeyAt>
std::optional<MandarinKeyMatch> longestMandarinKeyMatch(size_t keyCount, const KeyAt& keyAt,
                                                        std::span<const std::string_view> characters,
                                                        size_t start, size_t minLength, size_t maxLength) {
    std::optional<MandarinKeyMatch> best;
    if (start >= characters.size()) return best;
    const size_t end = start + std::min(maxLength, characters.size() - start);
    size_t low = 0;
    size_t high = keyCount;
    size_t depth = 0;  // bytes every key in [low, high) shares with the prefix
    // The first index of [from, high) whose key's bytes past the prefix fail the test.
    const auto partitionPoint = [&](size_t from, std::string_view piece, bool isUpper) {
        size_t first = from;
        size_t count = high - from;
        while (count > 0) {
            const size_t half = count / 2;
            const std::string_view key = keyAt(first + half);
            const std::string_view next = key.substr(depth, piece.size());
            if (isUpper ? next <= piece : next < piece) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    };
    for (size_t i = start; i < end && low < high; ++i) {
        const std::string piece = composedMandarinText(characters[i]);
        low = partitionPoint(low, piece, false);
        high = partitionPoint(low, piece, true);
        depth += piece.size();
        // The key that is the prefix itself sorts first among those that begin with it.
        if (low < high && keyAt(low).size() == depth && i + 1 - start >= minLength) best = {i + 1 - start, low};
    }
    return best;
}

}  // namespace tessaro
