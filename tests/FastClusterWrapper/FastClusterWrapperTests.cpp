/*
 * Tests the C-style centroid linkage entry point: the order in which it checks arguments and picks
 * status codes, its refusal of NaN, exact rows for small hand-worked inputs, and agreement with a
 * naive closest-pair reference on random points. Each output row holds two cluster ids, the merge
 * distance and the merged size. As the small examples show, new clusters take ids from n upward.
 */
#include "FastClusterWrapper/FastClusterWrapper.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/diarizer/NaiveCentroidLinkage.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// The linkage of the points (rows of equal length), as rows of four values.
Rows linkageOf(const Rows& points) {
    // The routine takes one row-major buffer plus a count and a dimension, so the points are
    // flattened in order.
    std::vector<double> flat;
    for (const auto& point : points) flat.insert(flat.end(), point.begin(), point.end());
    // Callers pass at least one point, since points[0] is read. n points give n − 1 rows of four
    // values. The -1 fill shows any slot left unwritten.
    std::vector<double> output(4 * (points.size() - 1), -1.0);
    const int32_t status =
        fastcluster_compute_centroid_linkage(flat.data(), points.size(), points[0].size(), output.data(), output.size());
    // EXPECT rather than ASSERT, so the rows are still returned and compared.
    EXPECT_EQ(status, LINKAGE_STATUS_SUCCESS);
    Rows rows;
    // Writing s + 1 < size rather than s < size − 1 keeps the bound from wrapping.
    for (size_t s = 0; s + 1 < points.size(); ++s) rows.emplace_back(output.begin() + 4 * s, output.begin() + 4 * s + 4);
    return rows;
}

TEST(FastClusterWrapperTest, StatusesFollowTheChecksInOrder) {
    const std::vector<double> points = {0, 0, 3, 4};
    std::vector<double> output(4, -1.0);
    // 2^31 is refused as too large, both as the point count and as the dimension.
    const size_t huge = size_t{1} << 31;
    struct Case {
        const char* what;
        const double* data;
        size_t n;
        size_t dimension;
        double* output;
        size_t outputLength;
        int32_t expected;
    };
    // The table order gives the precedence. A null output fails even with no points, so null
    // checks come before the zero-point success. Zero points with dimension 0 succeed, so the
    // empty case comes before the dimension check.
    const Case cases[] = {
        {"null data", nullptr, 2, 2, output.data(), 4, LINKAGE_STATUS_INVALID_ARGUMENT},
        {"null output, even for no points", points.data(), 0, 2, nullptr, 4, LINKAGE_STATUS_INVALID_ARGUMENT},
        {"no points, dimension 0", points.data(), 0, 0, output.data(), 0, LINKAGE_STATUS_SUCCESS},
        {"dimension 0", points.data(), 2, 0, output.data(), 4, LINKAGE_STATUS_INVALID_ARGUMENT},
        {"2^31 points", points.data(), huge, 2, output.data(), 4, LINKAGE_STATUS_SIZE_TOO_LARGE},
        {"dimension 2^31", points.data(), 2, huge, output.data(), 4, LINKAGE_STATUS_SIZE_TOO_LARGE},
        {"output of 3 for 2 points", points.data(), 2, 2, output.data(), 3, LINKAGE_STATUS_OUTPUT_TOO_SMALL},
        {"one point writes nothing", points.data(), 1, 2, output.data(), 0, LINKAGE_STATUS_SUCCESS},
        // A centroid block of about 2^62 doubles cannot be allocated; the routine says so before
        // it reads a point or writes a row, so the short buffers are never touched.
        {"centroid block too large", points.data(), huge - 1, huge - 1, output.data(), 4 * (huge - 2),
         LINKAGE_STATUS_OUT_OF_MEMORY},
    };
    // Every case, failing or not, must leave the -1 buffer unchanged. So no failure writes partial
    // rows, and one point writes nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dimension, c.output, c.outputLength), c.expected)
            << c.what;
        EXPECT_EQ(output, std::vector<double>(4, -1.0)) << c.what;
    }

    // The points (0,0) and (3,4) are 5 apart and merge into a cluster of 2, giving the row {0, 1,
    // 5, 2}.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 2, 2, output.data(), 4), LINKAGE_STATUS_SUCCESS);
    EXPECT_EQ(output, (std::vector<double>{0, 1, 5, 2}));
}

TEST(FastClusterWrapperTest, NaNAnywhereFailsWithStatusFive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // NaN in the first or the last point, and two infinite points whose difference is NaN.
    const std::vector<std::vector<double>> inputs = {
        {nan, 0, 1, 1, 2, 2}, {0, 0, 1, 1, 2, nan}, {infinity, 0, infinity, 0, 2, 2}};
    for (const auto& points : inputs) {
        // Three points give two rows of four values.
        std::vector<double> output(8);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), 3, 2, output.data(), output.size()),
                  LINKAGE_STATUS_COMPUTATION_FAILED);
    }
}

TEST(FastClusterWrapperTest, SmallExamplesRowByRow) {
    // Three points, 0 and 1 closest: their midpoint (0.5, 0) then meets point 2 at sqrt(0.25 + 9).
    EXPECT_EQ(linkageOf({{0, 0}, {1, 0}, {0, 3}}), (Rows{{0, 1, 1, 2}, {2, 3, std::sqrt(9.25), 3}}));
    // Four points, d(0, 1) = d(2, 3) = 1: the two pairs merge first, then their midpoints
    // (0.5, 0) and (0.5, 5) at distance 5.
    EXPECT_EQ(linkageOf({{0, 0}, {1, 0}, {0, 5}, {1, 5}}), (Rows{{0, 1, 1, 2}, {2, 3, 1, 2}, {4, 5, 5, 4}}));
}

// The cases run from 2 to 120 points and from 2 to 16 dimensions. Each seed fixes its points, so a
// failure can be reproduced.
TEST(FastClusterWrapperTest, RandomPointsMergeAsTheNaiveClosestPairLoop) {
    struct Case {
        size_t count;
        size_t dimension;
        uint32_t seed;
    };
    for (const Case c : {Case{2, 3, 1}, Case{17, 2, 2}, Case{60, 5, 3}, Case{120, 16, 4}}) {
        const auto points = tessaro::testing::randomPoints(c.count, c.dimension, c.seed);
        std::vector<double> output(4 * (c.count - 1));
        ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), c.count, c.dimension, output.data(), output.size()),
                  LINKAGE_STATUS_SUCCESS);
        const auto expected = tessaro::testing::naiveCentroidLinkage(points, c.count, c.dimension);
        ASSERT_EQ(output.size(), expected.size());
        // Ids and sizes must match exactly, while distances only need to agree within 1e-12.
        for (size_t s = 0; s + 1 < c.count; ++s) {
            const double* row = output.data() + 4 * s;
            const double* reference = expected.data() + 4 * s;
            EXPECT_EQ(row[0], reference[0]) << "n " << c.count << " step " << s;
            EXPECT_EQ(row[1], reference[1]) << "n " << c.count << " step " << s;
            EXPECT_NEAR(row[2], reference[2], 1e-12) << "n " << c.count << " step " << s;
            EXPECT_EQ(row[3], reference[3]) << "n " << c.count << " step " << s;
        }
    }
}

}  // namespace
