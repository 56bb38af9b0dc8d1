#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

bool hasAsciiCapital(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

float similarityFrom(int distance, size_t longer) {
    if (longer == 0) return 1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// The edit distance of two byte strings, or any value above maxDistance once every alignment is
// known to need more: each row's least entry bounds the final distance from below.
int asciiEditDistanceUpTo(std::string_view a, std::string_view b, int maxDistance) {
    thread_local std::vector<int> previous;
    thread_local std::vector<int> current;
    if (a.size() < b.size()) std::swap(a, b);
    previous.resize(b.size() + 1);
    current.resize(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        int rowLeast = current[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            rowLeast = std::min(rowLeast, current[j]);
        }
        if (rowLeast > maxDistance) return rowLeast;
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The greatest distance whose similarity over `longer` characters still reaches floor, found with
// the same float arithmetic as the similarity itself; -1 when none does.
int largestDistanceReaching(float floor, size_t longer) {
    const auto length = static_cast<float>(longer);
    int distance = static_cast<int>(std::clamp((1.0f - floor) * length, -1.0f, length));
    while (distance < static_cast<int>(longer) && 1.0f - static_cast<float>(distance + 1) / length >= floor) ++distance;
    while (distance >= 0 && 1.0f - static_cast<float>(distance) / length < floor) --distance;
    return distance;
}

}  // namespace

std::string lowercased(std::string_view text) {
    return isPlainAscii(text) ? asciiLowercased(text) : platform::text::lowercased(text);
}

size_t characterCount(std::string_view text) {
    return isPlainAscii(text) ? text.size() : platform::text::graphemeCount(text);
}

float similarity(std::string_view a, std::string_view b) {
    if (isPlainAscii(a) && isPlainAscii(b)) return similarityAtLeast(a, b, -std::numeric_limits<float>::infinity());
    const std::vector<std::string> left = StringUtils::comparableCharacters(platform::text::lowercased(a));
    const std::vector<std::string> right = StringUtils::comparableCharacters(platform::text::lowercased(b));
    return similarityFrom(StringUtils::levenshteinDistance(left, right), std::max(left.size(), right.size()));
}

float similarityAtLeast(std::string_view a, std::string_view b, float floor) {
    if (!isPlainAscii(a) || !isPlainAscii(b)) return similarity(a, b);
    const size_t longer = std::max(a.size(), b.size());
    if (longer == 0) return 1.0f;
    const int maxDistance = std::isnan(floor) ? static_cast<int>(longer) : largestDistanceReaching(floor, longer);
    // Lower-casing ASCII keeps the lengths; most callers pass normalized, already lower-case text.
    std::string lowerA;
    std::string lowerB;
    if (hasAsciiCapital(a)) a = lowerA = asciiLowercased(a);
    if (hasAsciiCapital(b)) b = lowerB = asciiLowercased(b);
    const size_t shorter = std::min(a.size(), b.size());
    if (static_cast<int>(longer - shorter) > maxDistance) return similarityFrom(static_cast<int>(longer - shorter), longer);
    return similarityFrom(asciiEditDistanceUpTo(a, b, maxDistance), longer);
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
