#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaro {

// The k-means fallback of the offline diarizer: Lloyd's algorithm on unit-length embeddings with
// squared Euclidean distance, initial centres from a seeded shuffle, and a random embedding as the
// new centre of a cluster that runs empty. A given seed reproduces the result exactly. Any thread.
class KMeansClustering {
public:
    // A 64-bit linear congruential generator whose output is its new state.
    struct SeededRNG {
        uint64_t state;

        explicit SeededRNG(uint64_t seed) : state(seed) {}

        uint64_t next();
        // Uniform in [0, bound) for bound >= 1, by multiplication with rejection.
        uint64_t nextBelow(uint64_t bound);
        // Shuffles in place: for each position i, swaps with i + a draw below the remaining count.
        void shuffle(std::vector<int64_t>& values);
    };

    struct Result {
        std::vector<int64_t> clusters;                 // one per embedding, 0 ... k-1
        std::vector<std::vector<double>> centroids;    // one per cluster
    };

    // Clusters the embeddings (rows of one length) into min(n, numClusters) clusters in at most
    // maxIterations rounds. Without a seed the generator is seeded from the system's random
    // source. Never fails; degenerate inputs give fixed results (all zeros, or one cluster per
    // embedding with the embeddings themselves as centroids).
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                       int64_t maxIterations, std::optional<uint64_t> seed);

private:
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    static std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int64_t k, SeededRNG& rng);
    static std::vector<int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                  const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                            const std::vector<int64_t>& assignments, int64_t k,
                                                            size_t dimension, SeededRNG& rng);
};

}  // namespace tessaro
