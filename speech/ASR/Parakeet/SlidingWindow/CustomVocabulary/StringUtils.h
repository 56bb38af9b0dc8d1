#pragma once

#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

struct StringUtils {
    // Levenshtein distance over user-perceived characters compared by canonical equivalence;
    // case and everything else count as written.
    static int levenshteinDistance(std::string_view a, std::string_view b);

    // Levenshtein distance over the elements: insertions, deletions and substitutions cost 1.
    template <typename T>
    static int levenshteinDistance(std::span<const T> a, std::span<const T> b);

    template <typename T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
    }

    // The text in NFC: two texts have equal forms exactly when they are canonically equivalent.
    static std::string canonicalForm(std::string_view text);

    // The text's user-perceived characters, each in NFC, so that two of them are equal exactly
    // when they are canonically equivalent: the elements the string distance compares.
    static std::vector<std::string> comparableCharacters(std::string_view text);
};

template <typename T>
int StringUtils::levenshteinDistance(std::span<const T> a, std::span<const T> b) {
    // Two rows of the (m + 1) x (n + 1) table are enough for the corner cell.
    if (a.size() < b.size()) std::swap(a, b);
    std::vector<int> previous(b.size() + 1);
    std::vector<int> current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace tessaro
