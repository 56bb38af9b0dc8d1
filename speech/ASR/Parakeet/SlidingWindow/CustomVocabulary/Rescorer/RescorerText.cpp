#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "platform/text/CaseMapping.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"

namespace tessaro::rescorer_text {

namespace {

// ASCII without CR: every byte is one character and lower-casing maps A-Z only.
bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != '\r';
    });
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

float similarityFrom(int distance, size_t longer) {
    if (longer == 0) return 1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace

std::string lowercased(std::string_view text) {
    return isPlainAscii(text) ? asciiLowercased(text) : platform::text::lowercased(text);
}

size_t characterCount(std::string_view text) {
    return isPlainAscii(text) ? text.size() : platform::text::graphemeCount(text);
}

float similarity(std::string_view a, std::string_view b) {
    if (isPlainAscii(a) && isPlainAscii(b)) {
        const std::string left = asciiLowercased(a);
        const std::string right = asciiLowercased(b);
        const int distance = StringUtils::levenshteinDistance(std::span<const char>(left), std::span<const char>(right));
        return similarityFrom(distance, std::max(left.size(), right.size()));
    }
    const std::vector<std::string> left = StringUtils::comparableCharacters(platform::text::lowercased(a));
    const std::vector<std::string> right = StringUtils::comparableCharacters(platform::text::lowercased(b));
    return similarityFrom(StringUtils::levenshteinDistance(left, right), std::max(left.size(), right.size()));
}

float lengthPenalizedSimilarity(std::string_view a, std::string_view b) {
    const auto lengthA = static_cast<float>(characterCount(a));
    const auto lengthB = static_cast<float>(characterCount(b));
    const float shorter = std::min(lengthA, lengthB);
    const float longer = std::max(lengthA, lengthB);
    // The passes never glue two empty texts; were they to, the reading would match nothing.
    const float factor = longer > 0 ? std::sqrt(shorter / longer) : 0.0f;
    return similarity(a, b) * factor;
}

}  // namespace tessaro::rescorer_text
