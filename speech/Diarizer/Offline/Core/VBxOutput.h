#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaro {

// The result of the VBx refinement.
struct VBxOutput {
    // One row per clustered embedding, one column per speaker: the responsibilities (rows sum to 1).
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;  // speaker priors, summing to 1
    // One row: the cluster of each clustered embedding.
    std::vector<std::vector<int64_t>> hardClusters;
    // Cluster centres; empty unless the speaker-count constraints replaced the clusters.
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos;  // the evidence lower bound after each iteration that ran
    bool wasAdjusted = false;
    std::optional<int64_t> originalClusterCount;  // the cluster count before an adjustment
};

}  // namespace tessaro
