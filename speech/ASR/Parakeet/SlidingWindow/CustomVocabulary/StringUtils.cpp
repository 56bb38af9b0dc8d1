#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"

#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"

namespace tessaro {

namespace {

bool hasOnlyAsciiBytes(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string StringUtils::canonicalForm(std::string_view text) {
    // ASCII is its own NFC; skipping the normalizer keeps plain words cheap.
    return hasOnlyAsciiBytes(text) ? std::string(text) : platform::text::nfc(text);
}

std::vector<std::string> StringUtils::comparableCharacters(std::string_view text) {
    std::vector<std::string> characters;
    if (hasOnlyAsciiBytes(text)) {
        // In ASCII every byte is a character, except that CR LF is one.
        for (size_t i = 0; i < text.size(); ++i) {
            const size_t length = text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
            characters.emplace_back(text.substr(i, length));
            i += length - 1;
        }
        return characters;
    }
    for (std::string_view cluster : platform::text::graphemeClusters(text)) {
        characters.push_back(canonicalForm(cluster));
    }
    return characters;
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

}  // namespace tessaro
