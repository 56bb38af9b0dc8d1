/*
 * Computes a reference centroid-linkage dendrogram by brute force, and generates random test
 * points for it. Slots hold centroids, cluster sizes and ids in parallel vectors. A full matrix of
 * squared distances is rescanned on every step to find the closest active pair. The merged cluster
 * takes over the lower slot and gets a fresh id, and only that slot's distances are recomputed
 * from the new centroid. Points are a flat row-major buffer of count × dimension values.
 */
#include "tests/support/diarizer/NaiveCentroidLinkage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tessaro::testing {

std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, size_t count, size_t dimension) {
    // Zero or one point gives no merges, and an empty matrix.
    if (count < 2) return {};
    // Slot i starts as point i; a merge keeps the new cluster in the first slot of the pair.
    std::vector<std::vector<double>> centroid(count);
    std::vector<int64_t> slotId(count);
    std::vector<double> members(count, 1.0);
    std::vector<bool> isActive(count, true);
    for (size_t i = 0; i < count; ++i) {
        centroid[i].assign(points.begin() + static_cast<ptrdiff_t>(i * dimension),
                           points.begin() + static_cast<ptrdiff_t>((i + 1) * dimension));
        slotId[i] = static_cast<int64_t>(i);
    }
    const auto squaredDistance = [&](size_t a, size_t b) {
        double sum = 0.0;
        for (size_t d = 0; d < dimension; ++d) sum += (centroid[a][d] - centroid[b][d]) * (centroid[a][d] - centroid[b][d]);
        return sum;
    };
    // Distances stay squared until reported. The diagonal and inactive slots are never read.
    std::vector<double> distance(count * count, 0.0);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < i; ++j) distance[i * count + j] = distance[j * count + i] = squaredDistance(i, j);
    }

    std::vector<double> rows;
    // Each step retires one slot and emits one row of 4 values, so the result holds count − 1
    // rows.
    for (size_t step = 0; step + 1 < count; ++step) {
        size_t bestA = 0, bestB = 0;
        double best = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < count; ++i) {
            if (!isActive[i]) continue;
            for (size_t j = i + 1; j < count; ++j) {
                // The strict less-than keeps the first pair in scan order (lowest i, then lowest
                // j) among equals. Because j > i, bestA is always the lower slot.
                if (isActive[j] && distance[i * count + j] < best) {
                    best = distance[i * count + j];
                    bestA = i;
                    bestB = j;
                }
            }
        }
        const int64_t idA = slotId[bestA], idB = slotId[bestB];
        rows.insert(rows.end(), {static_cast<double>(std::min(idA, idB)), static_cast<double>(std::max(idA, idB)),
                                 std::sqrt(best), members[bestA] + members[bestB]});
        for (size_t d = 0; d < dimension; ++d) {
            // The mean is weighted by size. Merging a 3-point cluster at 0 with a 1-point cluster
            // at 4 puts the centroid at 1.
            centroid[bestA][d] = (centroid[bestA][d] * members[bestA] + centroid[bestB][d] * members[bestB]) /
                                 (members[bestA] + members[bestB]);
        }
        members[bestA] += members[bestB];
        slotId[bestA] = static_cast<int64_t>(count + step);
        isActive[bestB] = false;
        for (size_t j = 0; j < count; ++j) {
            // Distances are recomputed from centroids rather than updated by formula. Rows of
            // retired slots go stale but are skipped by the isActive check.
            if (isActive[j] && j != bestA) distance[bestA * count + j] = distance[j * count + bestA] = squaredDistance(bestA, j);
        }
    }
    return rows;
}

std::vector<double> randomPoints(size_t count, size_t dimension, uint32_t seed) {
    // A fixed seed gives the same generator sequence, and so the same points on a given standard
    // library.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> points(count * dimension);
    for (auto& value : points) value = uniform(generator);
    return points;
}

}  // namespace tessaro::testing
