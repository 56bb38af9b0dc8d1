#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>


namespace tessaro {
namespace {

using RNG = KMeansClustering::SeededRNG;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

// Golden values below were computed with Python's arbitrary-precision integers from the
// generator's definition: state = state × 6364136223846793005 + 1442695040888963407 mod 2^64,
// bounded draws as the high half of the 128-bit product with rejection, and the swap shuffle.
TEST(KMeansSeededRNGTest, SequenceDrawsAndShuffleFollowTheGenerator) {
    RNG zero(0);
    EXPECT_EQ(zero.next(), 1442695040888963407ULL);
    EXPECT_EQ(zero.next(), 1876011003808476466ULL);

    RNG draws(0);
    Labels belowTen;
    for (int i = 0; i < 5; ++i) belowTen.push_back(static_cast<int64_t>(draws.nextBelow(10)));
    EXPECT_EQ(belowTen, (Labels{0, 1, 6, 4, 3}));

    // With the bound 2^63 + 1 the first two products of seed 1 fall in the rejected zone.
    RNG rejecting(1);
    EXPECT_EQ(rejecting.nextBelow((1ULL << 63) + 1), 5980059904114414855ULL);
    EXPECT_EQ(rejecting.state, 11960119808228829710ULL);

    RNG shuffler(42);
    Labels values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    shuffler.shuffle(values);
    EXPECT_EQ(values, (Labels{5, 3, 0, 7, 8, 2, 6, 1, 4, 9}));
    Labels single = {7};
    shuffler.shuffle(single);
    EXPECT_EQ(single, Labels{7});
}

TEST(KMeansClusteringTest, DegenerateInputsGiveFixedResults) {
    const Rows five = {{3, 0}, {0, 2}, {1, 1}, {-1, 0}, {0, -5}};
    for (const int64_t clusters : {5, 9}) {
        const auto result = KMeansClustering::clusterWithCentroids(five, clusters, 100, 1);
        EXPECT_EQ(result.clusters, (Labels{0, 1, 2, 3, 4}));
        EXPECT_EQ(result.centroids, five);  // not normalised
    }
    for (const int64_t clusters : {0, -2}) {
        const auto result = KMeansClustering::clusterWithCentroids(five, clusters, 100, 1);
        EXPECT_EQ(result.clusters, Labels(5, 0));
        EXPECT_TRUE(result.centroids.empty());
    }
    const auto empty = KMeansClustering::clusterWithCentroids({}, 2, 100, 1);
    EXPECT_TRUE(empty.clusters.empty() && empty.centroids.empty());
    const auto dimensionless = KMeansClustering::clusterWithCentroids({{}, {}, {}}, 2, 100, 1);
    EXPECT_EQ(dimensionless.clusters, Labels(3, 0));
    EXPECT_TRUE(dimensionless.centroids.empty());

    // No iterations: all zeros with the initial centroids.
    const auto unrun = KMeansClustering::clusterWithCentroids(five, 2, 0, 1);
    EXPECT_EQ(unrun.clusters, Labels(5, 0));
    EXPECT_EQ(unrun.centroids.size(), 2u);
}

TEST(KMeansClusteringTest, IdenticalEmbeddingsEndAtTheFirstAssignment) {
    const Rows same(6, std::vector<double>{3, 4});
    const auto result = KMeansClustering::clusterWithCentroids(same, 2, 100, 5);
    EXPECT_EQ(result.clusters, Labels(6, 0));
    ASSERT_EQ(result.centroids.size(), 2u);
    for (const auto& centroid : result.centroids) {
        EXPECT_NEAR(centroid[0], 0.6, 1e-15);
        EXPECT_NEAR(centroid[1], 0.8, 1e-15);
    }
}

class KMeansGroupsTest : public ::testing::Test {
protected:
    // Two groups of unit vectors around (1, 0, 0) and (0, 1, 0), with lengths other than 1.
    const Rows embeddings_ = {{2, 0.1, 0},    {0.1, 3, 0},   {1, -0.1, 0.1}, {-0.1, 1, 0.1},
                              {0.5, 0.02, 0}, {0.05, 1, -0.1}, {4, 0.2, -0.2}, {0, 2, 0.2}};
    const std::vector<int> group_ = {0, 1, 0, 1, 0, 1, 0, 1};

    static std::vector<double> unit(const std::vector<double>& row) {
        const double norm = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        return {row[0] / norm, row[1] / norm, row[2] / norm};
    }
    // The normalised mean of the group's members (the centroid is not re-normalised).
    std::vector<double> groupMean(int group) const {
        std::vector<double> sum(3, 0.0);
        double count = 0;
        for (size_t i = 0; i < embeddings_.size(); ++i) {
            if (group_[i] != group) continue;
            const auto u = unit(embeddings_[i]);
            for (size_t d = 0; d < 3; ++d) sum[d] += u[d];
            ++count;
        }
        for (auto& value : sum) value *= 1.0 / count;
        return sum;
    }
};

TEST_F(KMeansGroupsTest, SeparatedGroupsConvergeNumberedByTheirInitialCentroid) {
    const uint64_t seed = 11;
    // The initial centroids are the embeddings at the first two shuffled indices.
    RNG rng(seed);
    Labels order = {0, 1, 2, 3, 4, 5, 6, 7};
    rng.shuffle(order);
    const int firstGroup = group_[static_cast<size_t>(order[0])];
    ASSERT_NE(firstGroup, group_[static_cast<size_t>(order[1])]) << "the seed should pick one centre from each group";

    const auto result = KMeansClustering::clusterWithCentroids(embeddings_, 2, 100, seed);
    for (size_t i = 0; i < embeddings_.size(); ++i) {
        EXPECT_EQ(result.clusters[i], group_[i] == firstGroup ? 0 : 1) << i;
    }
    ASSERT_EQ(result.centroids.size(), 2u);
    for (int cluster = 0; cluster < 2; ++cluster) {
        const auto expected = groupMean(cluster == 0 ? firstGroup : 1 - firstGroup);
        for (size_t d = 0; d < 3; ++d) EXPECT_NEAR(result.centroids[static_cast<size_t>(cluster)][d], expected[d], 1e-12);
    }
}

TEST_F(KMeansGroupsTest, TheLastAllowedIterationReturnsItsAssignmentWithUpdatedCentroids) {
    // One round: the assignment to the initial centroids, and the means of that assignment.
    const auto result = KMeansClustering::clusterWithCentroids(embeddings_, 2, 1, 11);
    const auto converged = KMeansClustering::clusterWithCentroids(embeddings_, 2, 100, 11);
    EXPECT_EQ(result.clusters, converged.clusters);
    for (size_t c = 0; c < 2; ++c) {
        for (size_t d = 0; d < 3; ++d) EXPECT_NEAR(result.centroids[c][d], converged.centroids[c][d], 1e-12);
    }
}

TEST_F(KMeansGroupsTest, ASeedReproducesClustersAndCentroidsExactly) {
    for (const uint64_t seed : {0ULL, 3ULL, 123456789ULL}) {
        const auto first = KMeansClustering::clusterWithCentroids(embeddings_, 3, 100, seed);
        const auto second = KMeansClustering::clusterWithCentroids(embeddings_, 3, 100, seed);
        EXPECT_EQ(first.clusters, second.clusters) << seed;
        EXPECT_EQ(first.centroids, second.centroids) << seed;
        EXPECT_EQ(first.centroids.size(), 3u);
    }
    // Unseeded runs still give a complete result.
    const auto unseeded = KMeansClustering::clusterWithCentroids(embeddings_, 3, 100, std::nullopt);
    EXPECT_EQ(unseeded.clusters.size(), embeddings_.size());
    EXPECT_EQ(unseeded.centroids.size(), 3u);
}

TEST(KMeansClusteringTest, AnEmptyClusterRestartsFromADrawnEmbedding) {
    // Worked through with a Python transcription of the steps: seed 0 shuffles the indices to
    // [0, 1, 3, 2, 4], so the centres start at (1, 0), (1, 0) and (0, 1). The first assignment
    // leaves cluster 1 empty (ties go to the lower index); it restarts from embedding 1, drawn below
    // 5, and the second assignment moves rows 0 and 1 to it and is stable.
    const Rows rows = {{1, 0}, {2, 0}, {0, 1}, {0, 3}, {1, 1}};
    const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 100, 0);
    EXPECT_EQ(result.clusters, (Labels{1, 1, 2, 2, 0}));
    ASSERT_EQ(result.centroids.size(), 3u);
    const double half = 1.0 / std::sqrt(2.0);
    EXPECT_EQ(result.centroids, (Rows{{half, half}, {1, 0}, {0, 1}}));
}

}  // namespace
}  // namespace tessaro
