#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace tessaro {

// One matched stretch: left[leftStartIndex + k] matches right[rightStartIndex + k] for k < length.
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

// Stateless searches for where two token sequences agree, under a caller's match rule
// (called as matcher(leftElement, rightElement)). Any thread may call.
struct SequenceMatcher {
    // The longest L >= 2 (up to maxOverlap) for which previous ends with what current begins with.
    template <typename T, typename Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous,
                                                              const std::vector<T>& current, int maxOverlap,
                                                              Matcher matcher) {
        const int p = static_cast<int>(previous.size());
        const int c = static_cast<int>(current.size());
        const int a = std::min(p, maxOverlap);
        const int b = std::min(c, maxOverlap);
        if (a < 2 || b < 2) return std::nullopt;
        for (int length = std::min(a, b); length >= 2; --length) {
            if (stretchMatches(previous, p - length, current, 0, length, matcher)) {
                return SequenceMatch{p - length, 0, length};
            }
        }
        return std::nullopt;
    }

    // A run of previous's last maxSearchLength positions that reappears in current starting
    // before boundarySearchFrames; longest first, then smallest left start, then right start.
    template <typename T, typename Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous,
                                                                  const std::vector<T>& current, int maxSearchLength,
                                                                  int boundarySearchFrames, Matcher matcher) {
        const int p = static_cast<int>(previous.size());
        const int c = static_cast<int>(current.size());
        if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
        const int searchStart = std::max(0, p - maxSearchLength);
        for (int length = std::min(maxSearchLength, c); length >= 2; --length) {
            for (int i = searchStart; i <= p - length; ++i) {
                const int rightEnd = std::min(c - length + 1, boundarySearchFrames);
                for (int j = 0; j < rightEnd; ++j) {
                    if (stretchMatches(previous, i, current, j, length, matcher)) return SequenceMatch{i, j, length};
                }
            }
        }
        return std::nullopt;
    }

    // A one-to-one alignment keeping both orders, as length-1 matches in ascending order. On
    // equal table values the back-trace steps back in the right sequence first.
    template <typename T, typename Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left,
                                                                   const std::vector<T>& right, Matcher matcher) {
        const size_t n = left.size();
        const size_t m = right.size();
        if (n == 0 || m == 0) return {};
        std::vector<int> table((n + 1) * (m + 1), 0);
        auto at = [&](size_t i, size_t j) -> int& { return table[i * (m + 1) + j]; };
        for (size_t i = 1; i <= n; ++i) {
            for (size_t j = 1; j <= m; ++j) {
                at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1
                                                              : std::max(at(i - 1, j), at(i, j - 1));
            }
        }
        std::vector<SequenceMatch> matches;
        size_t i = n;
        size_t j = m;
        while (i > 0 && j > 0) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
                if (i == 1 || j == 1) break;
                --i;
                --j;
            } else if (at(i - 1, j) > at(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }

private:
    template <typename T, typename Matcher>
    static bool stretchMatches(const std::vector<T>& left, int leftStart, const std::vector<T>& right, int rightStart,
                               int length, Matcher& matcher) {
        for (int k = 0; k < length; ++k) {
            if (!matcher(left[static_cast<size_t>(leftStart + k)], right[static_cast<size_t>(rightStart + k)])) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace tessaro
