#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"

namespace tessaro::ctc_dp_algorithm_tests {
namespace {

using Detection = CtcDPAlgorithm::Detection;
constexpr float lowest = std::numeric_limits<float>::lowest();
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// frames × classes, every entry `fill`, then the listed (frame, class, value) entries.
struct Entry {
    int frame;
    int tokenClass;
    float value;
};
CtcLogProbMatrix matrixOf(int frames, int classes, float fill, const std::vector<Entry>& entries) {
    CtcLogProbMatrix m(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(classes), fill));
    for (const Entry& e : entries) m[static_cast<size_t>(e.frame)][static_cast<size_t>(e.tokenClass)] = e.value;
    return m;
}

struct SpotCase {
    const char* name;
    CtcLogProbMatrix logProbs;
    std::vector<int> tokens;
    int searchStart;
    int searchEnd;
    Detection constrained;                // the window search
    float minScore;                       // for the search over all frames
    std::vector<Detection> multiple;      // with mergeOverlap
};

// Expected values follow from the placement rule: one frame per token, strictly increasing,
// summed and divided by the non-wildcard count.
TEST(CtcDPAlgorithm, SpotsKeywordsAsTheWorkedExamplesSay) {
    const auto pair = matrixOf(12, 3, -20, {{4, 0, -1}, {9, 1, -3}});
    const auto wildcard = matrixOf(10, 3, -20, {{4, 0, -1}, {5, 1, -1}, {7, 1, -2}});
    const auto single = matrixOf(5, 2, -9, {{0, 1, -5}, {1, 1, -1}, {2, 1, -3}, {3, 1, -1}, {4, 1, -4}});
    const SpotCase cases[] = {
        {"one token: its largest value, first frame holding it", single, {1}, 0, 5, {-1, 1, 2}, -5, {{-1, 1, 2}}},
        {"two tokens: sum over real tokens, frame of the last token", pair, {0, 1}, 0, 12, {-2, 9, 10}, -5,
         {{-2, 9, 10}}},
        {"below minScore: nothing", pair, {0, 1}, 0, 12, {-2, 9, 10}, -1.5f, {}},
        {"window clamped to the matrix", pair, {0, 1}, -5, 400, {-2, 9, 10}, -5, {{-2, 9, 10}}},
        {"window without the first token's best frame", pair, {0, 1}, 5, 12, {-11.5f, 9, 10}, -5, {{-2, 9, 10}}},
        {"wildcard needs a frame between, divided by 2 not 3", wildcard, {0, -1, 1}, 0, 10, {-1.5f, 7, 8}, -5,
         {{-1.5f, 7, 8}}},
        {"id beyond the row never matches", pair, {5}, 0, 12, {lowest, 0, 0}, -1e30f, {}},
        {"window shorter than the keyword", pair, {0, 1}, 3, 4, {minusInfinity, 3, 3}, -5, {{-2, 9, 10}}},
        {"empty window", pair, {0, 1}, 6, 6, {minusInfinity, 6, 6}, -5, {{-2, 9, 10}}},
        {"no tokens", pair, {}, 2, 12, {minusInfinity, 2, 2}, -5, {}},
        {"no frames", {}, {0}, 0, 5, {minusInfinity, 0, 0}, -5, {}},
        {"more tokens than frames", matrixOf(2, 2, -1, {}), {0, 1, 0}, 0, 2, {minusInfinity, 0, 0}, -100, {}},
    };
    for (const SpotCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(c.logProbs, c.tokens, c.searchStart, c.searchEnd),
                  c.constrained);
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(c.logProbs, c.tokens, c.minScore, true), c.multiple);
    }
}

TEST(CtcDPAlgorithm, CountsAndTablesFollowThePlacementRule) {
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({3, -1, -2, 7, -1}), 3);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({}), 0);

    // A tie keeps the first frame for a real token and takes the later one for a wildcard.
    const auto tied = matrixOf(3, 1, -2, {});
    const auto real = CtcDPAlgorithm::fillDPTable(tied, {0});
    EXPECT_EQ(real.dp[real.index(3, 1)], -2);
    EXPECT_EQ(real.backtrack[real.index(3, 1)], 0);
    const auto wild = CtcDPAlgorithm::fillDPTable(tied, {-1});
    EXPECT_EQ(wild.dp[wild.index(3, 1)], 0);
    EXPECT_EQ(wild.backtrack[wild.index(3, 1)], 2);
    EXPECT_EQ(wild.lastMatch[wild.index(3, 1)], 3);

    // Columns never fall on a well-formed matrix, so only the last frame can be a detection.
    const auto table = CtcDPAlgorithm::fillDPTable(matrixOf(6, 2, -4, {{1, 1, -1}, {4, 1, -3}}), {1});
    for (size_t t = 2; t <= 6; ++t) EXPECT_GE(table.dp[table.index(t, 1)], table.dp[table.index(t - 1, 1)]);
}

TEST(CtcDPAlgorithm, RaggedRowsGiveSeparateDetectionsThatMergeOnlyWhenTouching) {
    // A row too short for the token resets its column, so the scores rise and fall twice.
    const CtcLogProbMatrix ragged = {{-20, -3}, {-20, -2}, {-20}, {-20, -5}};
    const std::vector<Detection> apart = {{-2, 1, 2}, {-5, 3, 4}};
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(ragged, {1}, -10, false), apart);
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(ragged, {1}, -10, true), apart);
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(ragged, {1}, -4, true), (std::vector<Detection>{{-2, 1, 2}}));
}

TEST(CtcDPAlgorithm, MergingTouchingDetectionsKeepsTheBetterStart) {
    const struct {
        const char* name;
        std::vector<Detection> detections;
        std::vector<Detection> merged;
    } cases[] = {
        {"the later one scores better: its start", {{-3, 10, 11}, {-2, 11, 12}}, {{-2, 11, 12}}},
        {"the earlier one scores better: its start, the later end", {{-2, 10, 11}, {-3, 11, 12}}, {{-2, 10, 12}}},
        {"equal scores: the earlier start", {{-2, 10, 11}, {-2, 11, 12}}, {{-2, 10, 12}}},
        {"spans that do not touch stay apart", {{-2, 10, 11}, {-3, 12, 13}}, {{-2, 10, 11}, {-3, 12, 13}}},
        {"sorted by start first", {{-1, 20, 21}, {-3, 6, 7}, {-4, 5, 6}}, {{-3, 6, 7}, {-1, 20, 21}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CtcDPAlgorithm::mergeTouchingDetections(c.detections), c.merged) << c.name;
    }
}

// More tokens than frames can never be placed: the answer comes before any table is made, so a
// hostile token list costs nothing however long it is (here the tables would need 12 TB).
TEST(CtcDPAlgorithm, AKeywordLongerThanTheMatrixBuildsNoTables) {
    const CtcLogProbMatrix frames(999999);
    const std::vector<int> tokens(1000000, 0);
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, tokens, -1e30f, true).empty());
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(frames, tokens, 0, 999999), (Detection{minusInfinity, 0, 0}));
}

}  // namespace
}  // namespace tessaro::ctc_dp_algorithm_tests
