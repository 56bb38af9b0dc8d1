/*
 * Groups embedding rows by centroid-linkage agglomerative clustering. cluster handles degenerate
 * sizes first, then checks and unit-normalises the rows into one row-major block and asks
 * fastcluster for the merge table. It then turns the cosine threshold into a Euclidean distance,
 * cuts the dendrogram at that distance and renumbers the labels in order of first appearance. The
 * logger and signposter are the only state, and no call keeps anything for the next one.
 */
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "platform/dsp/VectorOpsDouble.h"
#include "platform/foundation/TextFormat.h"

namespace tessaro {

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
    const size_t count = embeddingFeatures.size();
    // Degenerate inputs return before any linkage. No rows gives no labels, rows of length zero
    // all share cluster 0, and a single row is cluster 0.
    if (count == 0) return {};
    const size_t dimension = embeddingFeatures.front().size();
    if (dimension == 0) return std::vector<int64_t>(count, 0);
    if (count == 1) return {0};

    auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
    const std::vector<double> points = normalizeFeatures(embeddingFeatures, dimension);
    // There are n - 1 merges with four doubles each. Only the first three are read: the two child
    // ids and the merge height.
    std::vector<double> linkage(4 * (count - 1), 0.0);
    const int32_t status =
        fastcluster_compute_centroid_linkage(points.data(), count, dimension, linkage.data(), linkage.size());
    if (status != LINKAGE_STATUS_SUCCESS) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        // Labels 0 ... n-1 are already in first-appearance order, so this result skips
        // remapClusterIds.
        std::vector<int64_t> own(count);
        for (size_t i = 0; i < count; ++i) own[i] = static_cast<int64_t>(i);
        return own;
    }
    const double distanceThreshold = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<int64_t>(count), distanceThreshold));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     size_t dimension) const {
    // Row i starts at offset i * dimension, the layout that fastcluster_compute_centroid_linkage
    // is given.
    std::vector<double> block(rows.size() * dimension);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.size() != dimension) {
            // cluster does not catch this exception, so a row whose length differs from the first
            // row's leaves the call with it.
            throw std::invalid_argument("embedding " + std::to_string(i) + " has " + std::to_string(row.size()) +
                                        " values, the first has " + std::to_string(dimension));
        }
        const double sumOfSquares = platform::dsp::sumOfSquares(row.data(), dimension);
        // An all-zero row stays zero.
        const double scale = sumOfSquares > 0 ? 1.0 / std::sqrt(sumOfSquares) : 0.0;
        // Writes the scaled copy into the block and leaves the caller's row untouched.
        platform::dsp::multiplyScalar(row.data(), scale, block.data() + i * dimension, dimension);
    }
    return block;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    // Two unit vectors with cosine similarity t lie sqrt(2 - 2t) apart.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::fabs(threshold) > 1) {
        logger_.debug("Clustering threshold " + platform::foundation::describe(threshold) +
                      " outside cosine range; clamping to [-1, 1]");
    }
    // A threshold of 1 or more gives 0, so only rows at distance 0 join. Below -1 it is clamped,
    // which gives sqrt(4) = 2. For example, 0.5 gives sqrt(2 - 1) = 1. NaN returned infinity
    // above, so a root of any finite height is within reach and every row shares one cluster.
    const double value = threshold < 1 ? 2 - 2 * std::max(threshold, -1.0) : 0.0;
    return std::sqrt(std::max(value, 0.0));
}

// Leaves are nodes 0 ... count-1, and merge step s creates node count + s. The root is therefore
// node 2 * count - 2, and every child must be an earlier node.
std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                              double distanceThreshold) const {
    if (count < 1) return {};
    if (count == 1) return {0};
    const auto nodeCount = static_cast<size_t>(2 * count - 1);
    std::vector<int64_t> firstChild(nodeCount, -1);
    std::vector<int64_t> secondChild(nodeCount, -1);
    std::vector<double> height(nodeCount, 0.0);
    for (int64_t step = 0; step < count - 1; ++step) {
        const int64_t node = count + step;
        const auto child = [&](double id) {
            // The negated test also rejects NaN, because every comparison with NaN is false.
            if (!(id >= 0 && id < static_cast<double>(node)) || id != std::floor(id)) {
                throw std::logic_error("linkage row " + std::to_string(step) + " names no earlier node");
            }
            return static_cast<int64_t>(id);
        };
        const double* row = linkage.data() + 4 * step;
        firstChild[static_cast<size_t>(node)] = child(row[0]);
        secondChild[static_cast<size_t>(node)] = child(row[1]);
        height[static_cast<size_t>(node)] = row[2];
    }

    // -1 marks a leaf that has no label yet.
    std::vector<int64_t> clusters(static_cast<size_t>(count), -1);
    int64_t nextCluster = 0;
    // Heights under centroid linkage need not grow towards the root, so the first node within the
    // threshold on the way down decides for its whole subtree. An explicit stack keeps deep trees
    // off the call stack.
    std::vector<int64_t> pending = {static_cast<int64_t>(nodeCount) - 1};
    std::vector<int64_t> below;
    while (!pending.empty()) {
        const int64_t node = pending.back();
        pending.pop_back();
        // A leaf reached this way has no ancestor within the threshold, so it becomes a cluster of
        // its own.
        if (node < count) {
            if (clusters[static_cast<size_t>(node)] < 0) clusters[static_cast<size_t>(node)] = nextCluster++;
            continue;
        }
        if (height[static_cast<size_t>(node)] <= distanceThreshold) {
            const int64_t label = nextCluster++;
            // below is a second explicit stack that gives every leaf of this subtree the same
            // label, and it is reused across subtrees.
            below.assign(1, node);
            while (!below.empty()) {
                const int64_t inner = below.back();
                below.pop_back();
                if (inner < count) {
                    clusters[static_cast<size_t>(inner)] = label;
                } else {
                    below.push_back(firstChild[static_cast<size_t>(inner)]);
                    below.push_back(secondChild[static_cast<size_t>(inner)]);
                }
            }
            continue;
        }
        // The second child is pushed first so the first child is popped first. Labels then follow
        // a left-to-right walk of the tree.
        pending.push_back(secondChild[static_cast<size_t>(node)]);
        pending.push_back(firstChild[static_cast<size_t>(node)]);
    }
    // Leaves that the walk from the root never reached still get distinct labels.
    for (auto& label : clusters) {
        if (label < 0) label = nextCluster++;
    }
    return clusters;
}

// Relabels in order of first appearance: {3, 3, 0, 5, 0} becomes {0, 0, 1, 2, 1}. The map's size
// is read before try_emplace inserts, so a new label takes the count of the distinct labels seen
// before it.
std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& clusters) {
    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> result;
    result.reserve(clusters.size());
    for (const int64_t label : clusters) {
        result.push_back(renumbered.try_emplace(label, static_cast<int64_t>(renumbered.size())).first->second);
    }
    return result;
}

}  // namespace tessaro
