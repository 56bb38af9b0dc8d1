#include "app/Overlay/LearnedWord.h"

#include <algorithm>
#include <vector>

#include "platform/text/Graphemes.h"

namespace morvane::LearnedWord {
namespace {

// The longest prefix of at most `bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view scalarPrefix(std::string_view text, size_t bytes) {
    if (bytes >= text.size()) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

}  // namespace

std::string_view leadingCharacters(std::string_view text, size_t count) {
    if (count == 0) return {};
    // Character boundaries depend only on the scalars around them, so every boundary of a prefix
    // but its last one is a boundary of the whole text too. The prefix grows until it holds one
    // character more than asked for (a text of long clusters needs a longer one).
    for (size_t window = std::max<size_t>(256, count * 8);; window *= 4) {
        const std::string_view prefix = scalarPrefix(text, window);
        const std::vector<std::string_view> characters = platform::text::graphemeClusters(prefix);
        if (characters.size() > count) {
            const std::string_view& last = characters[count - 1];
            return text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data()));
        }
        if (prefix.size() == text.size()) return text;
    }
}

std::string shown(std::string_view word) {
    const std::string_view leading = leadingCharacters(word, shownCharacters);
    if (leading.size() == word.size()) return std::string(word);
    return std::string(leading) + "\u2026";
}

std::string cutNote(std::string_view word) {
    if (leadingCharacters(word, shownCharacters).size() == word.size()) return {};
    return " (" + std::to_string(word.size()) + " bytes)";
}

}  // namespace morvane::LearnedWord
