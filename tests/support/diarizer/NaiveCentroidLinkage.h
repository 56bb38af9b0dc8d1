#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The plain way to build a centroid-linkage dendrogram, as a reference for the linkage routine:
// keep every pairwise squared centroid distance, merge the closest pair, recompute the merged
// cluster's distances, repeat. O(n^3) time and O(n^2) memory.
namespace tessaro::testing {

// Rows of the linkage matrix as the routine writes them: smaller id, larger id, Euclidean
// distance, size; the cluster made at step s has id n + s. Pairs at equal distance are taken in
// scan order, so only inputs without ties are comparable.
std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, size_t count, size_t dimension);

// count points of dimension values, uniform in [-1, 1), from a fixed seed.
std::vector<double> randomPoints(size_t count, size_t dimension, uint32_t seed);

}  // namespace tessaro::testing
