/*
 * Checks SequenceMatcher's three matching routines against small hand-traced cases. By the
 * expected values, each SequenceMatch triple reads as previous start, current start and length.
 * Every test uses the shared equality lambda except the last, which passes its own rule to show
 * that the caller's predicate alone decides which elements match.
 */
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// Generic equality predicate, so one lambda serves both the int and the char cases.
const auto equal = [](const auto& a, const auto& b) { return a == b; };
using Ints = std::vector<int>;
using Chars = std::vector<char>;

TEST(SequenceMatcher, SuffixPrefix) {
    struct Case {
        Ints previous, current;
        int maxOverlap;
        std::optional<SequenceMatch> expected;
    };
    // A cap of 1 rejects the length-2 overlap, and the third case shows a single shared element
    // (3) is not reported. The fourth case shows the longest overlap, 3, wins over 1 and 2.
    const Case cases[] = {
        {{1, 2, 3, 4}, {3, 4, 5}, 5, SequenceMatch{2, 0, 2}},
        {{1, 2, 3, 4}, {3, 4, 5}, 1, std::nullopt},
        {{1, 2, 3}, {3, 9}, 5, std::nullopt},
        {{7, 7, 7}, {7, 7, 7, 1}, 10, SequenceMatch{0, 0, 3}},
        {{}, {1, 2}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(c.previous, c.current, c.maxOverlap, equal), c.expected);
    }
}

TEST(SequenceMatcher, BoundedSubstring) {
    struct Case {
        Ints previous, current;
        int maxSearchLength, boundarySearchFrames;
        std::optional<SequenceMatch> expected;
    };
    // In the first case 7,8 sits at previous index 2 and current index 1. A boundarySearchFrames
    // of 1 leaves index 1 outside the search, so the second case finds nothing.
    const Case cases[] = {
        {{5, 6, 7, 8, 9}, {1, 7, 8, 2}, 3, 2, SequenceMatch{2, 1, 2}},
        {{5, 6, 7, 8, 9}, {1, 7, 8, 2}, 3, 1, std::nullopt},
        {{5}, {5, 5}, 3, 2, std::nullopt},
        {{5, 5}, {5}, 3, 2, std::nullopt},
        {{5, 5}, {5, 5}, 1, 2, std::nullopt},
        {{5, 5}, {5, 5}, 3, -1, std::nullopt},
        // The smallest left start wins among equally long stretches.
        {{1, 2, 1, 2}, {1, 2}, 4, 5, SequenceMatch{0, 0, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(c.previous, c.current, c.maxSearchLength,
                                                             c.boundarySearchFrames, equal),
                  c.expected);
    }
}

TEST(SequenceMatcher, LongestCommonSubsequence) {
    struct Case {
        Chars left, right;
        std::vector<SequenceMatch> expected;
    };
    // Each matched element comes back as its own run of length 1, in ascending order. With
    // 'a','a','b' against 'a','b', the second 'a' (index 1) is the one paired.
    const Case cases[] = {
        {{'a', 'b', 'c', 'd'}, {'b', 'x', 'd'}, {{1, 0, 1}, {3, 2, 1}}},
        {{'a', 'b'}, {'b', 'a'}, {{1, 0, 1}}},
        {{'a', 'a', 'b'}, {'a', 'b'}, {{1, 0, 1}, {2, 1, 1}}},
        {{}, {'a'}, {}},
        {{'a'}, {}, {}},
        {{'a', 'b'}, {'x', 'y'}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(c.left, c.right, equal), c.expected);
    }
}

TEST(SequenceMatcher, CallerRuleDecidesMatches) {
    struct Token {
        int id;
        double start;
    };
    std::vector<Token> left{{1, 0.0}, {2, 0.5}};
    std::vector<Token> right{{1, 0.05}, {2, 2.0}};
    // Elements match only when the ids agree and the starts lie within 0.1 s. The second pair is
    // 1.95 apart, so only index 0 pairs.
    auto close = [](const Token& a, const Token& b) { return a.id == b.id && std::abs(a.start - b.start) < 0.1; };
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(left, right, close),
              (std::vector<SequenceMatch>{{0, 0, 1}}));
}

}  // namespace
}  // namespace tessaro
