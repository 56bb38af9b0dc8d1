#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace tessaro {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

AHCClustering makeAHCClustering() {
    return AHCClustering(AppLogger("OfflineAHC"), platform::system::Signposter(
                                                      "com.tessaro.diarization", platform::system::Signposter::pointsOfInterest));
}

// Cosine similarity of two unit vectors that lie `distance` apart.
double cosineForDistance(double distance) { return 1 - distance * distance / 2; }

TEST(AHCClusteringTest, CutsAtTheCosineThreshold) {
    // Two vectors of one direction (lengths 2 and 1) and one orthogonal to them.
    const Rows rows = {{2, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double threshold;
        Labels expected;
    };
    const Case cases[] = {
        {0.6, {0, 0, 1}},
        // Distance 0: the identical directions merge at height 0, which is within it.
        {1.0, {0, 0, 1}},
        {1.2, {0, 0, 1}},
        // Everything merges: NaN means no limit, and -1 is distance 2, which no merge of centroids
        // of unit vectors exceeds.
        {nan, {0, 0, 0}},
        {-1, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(makeAHCClustering().cluster(rows, c.threshold), c.expected) << c.threshold;
}

TEST(AHCClusteringTest, DegenerateInputsNeedNoLinkage) {
    testing::LogCapture capture;
    EXPECT_EQ(makeAHCClustering().cluster({}, 0.6), Labels{});
    EXPECT_EQ(makeAHCClustering().cluster({{}, {}, {}}, 0.6), (Labels{0, 0, 0}));
    EXPECT_EQ(makeAHCClustering().cluster({{0.3, 0.4}}, 0.6), Labels{0});
    // None of them reached the clustering proper.
    EXPECT_TRUE(capture.entriesContaining("Agglomerative Hierarchical Clustering").empty());
}

TEST(AHCClusteringTest, AFailedLinkageGivesEveryEmbeddingItsOwnCluster) {
    testing::LogCapture capture;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(makeAHCClustering().cluster({{1, 0}, {1, nan}, {1, 0}}, 0.6), (Labels{0, 1, 2}));
    const auto lines = capture.entriesContaining("fastcluster failed with status 5");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, platform::system::LogType::error);
    EXPECT_EQ(lines[0].category, "OfflineAHC");
}

TEST(AHCClusteringTest, TheFirstNodeWithinTheThresholdOnTheWayDownDecides) {
    // A and B are 0.6 apart; C lies 0.56 from their midpoint but farther than 0.6 from each, so
    // the root (0.56) sits below its child (0.6): an inversion of centroid linkage.
    const double s = 0.3;
    const double c = std::sqrt(1 - s * s);
    const double cosPhi = (1 + c * c - 0.56 * 0.56) / (2 * c);
    const Rows rows = {{s, 0, c}, {-s, 0, c}, {0, std::sqrt(1 - cosPhi * cosPhi), cosPhi}};
    // A distance of 0.58 takes in the root, so all three are one cluster although A and B merged
    // above it; 0.55 takes in nothing.
    EXPECT_EQ(makeAHCClustering().cluster(rows, cosineForDistance(0.58)), (Labels{0, 0, 0}));
    EXPECT_EQ(makeAHCClustering().cluster(rows, cosineForDistance(0.55)), (Labels{0, 1, 2}));
}

TEST(AHCClusteringTest, LogsTheClampAndMarksItsInterval) {
    testing::LogCapture capture;
    makeAHCClustering().cluster({{1, 0}, {0, 1}}, 1.2);
    const auto clamp = capture.entriesContaining("Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]");
    ASSERT_EQ(clamp.size(), 1u);
    EXPECT_EQ(clamp[0].type, platform::system::LogType::debug);

    const auto interval = capture.entriesContaining("Agglomerative Hierarchical Clustering");
    ASSERT_EQ(interval.size(), 2u);
    EXPECT_EQ(interval[0].subsystem, "com.tessaro.diarization");
    EXPECT_EQ(interval[0].category, platform::system::Signposter::pointsOfInterest);
    EXPECT_EQ(interval[0].message.rfind("Begin interval ", 0), 0u);
    EXPECT_EQ(interval[1].message.rfind("End interval ", 0), 0u);
}

}  // namespace
}  // namespace tessaro
