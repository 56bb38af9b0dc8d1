/*
 * Runs Lloyd's k-means with reproducible randomness. clusterWithCentroids answers degenerate sizes
 * directly, then seeds a SeededRNG from the given seed or the system's secure random source. It
 * normalises the rows to unit length, takes the first k of a shuffled index order as centres, and
 * alternates assignToCentroids and updateCentroids until an assignment repeats or maxIterations is
 * reached. One generator serves both the shuffle and the reseeding of empty clusters, so a given
 * seed reproduces results only while the order of draws stays the same. The logger and signposter
 * are function-local statics shared by every call.
 */
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/dsp/VectorOpsDouble.h"
#include "platform/system/SecureRandom.h"
#include "platform/system/Signposter.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

// From this iteration on a run is slow enough to mention.
constexpr int64_t kMeansSlowIteration = 82;

// A function-local static is built once on first use, and C++ makes that first construction
// thread-safe.
const AppLogger& kMeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

const platform::system::Signposter& kMeansSignposter() {
    static const platform::system::Signposter signposter("com.tessaro.diarization",
                                                         platform::system::Signposter::pointsOfInterest);
    return signposter;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::next() {
    // Unsigned overflow wraps modulo 2^64, so this update is well defined for any state.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

uint64_t KMeansClustering::SeededRNG::nextBelow(uint64_t bound) {
    // The 128-bit product of a 64-bit draw and bound has a high half in [0, bound). With bound 3,
    // for example, the high half is floor(x * 3 / 2^64).
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    // The cheap test skips the modulo in most draws, because rejection is only possible when the
    // low half is below bound.
    if (static_cast<uint64_t>(product) < bound) {
        // 2^64 mod bound: the low parts below it would make some results likelier than others.
        const uint64_t rejectBelow = (0 - bound) % bound;
        while (static_cast<uint64_t>(product) < rejectBelow) {
            product = static_cast<unsigned __int128>(next()) * bound;
        }
    }
    return static_cast<uint64_t>(product >> 64);
}

void KMeansClustering::SeededRNG::shuffle(std::vector<int64_t>& values) {
    const size_t count = values.size();
    if (count < 2) return;
    // This is a forward Fisher-Yates shuffle. With count 3, position 0 draws below 3 and position
    // 1 draws below 2, and the last position needs no draw.
    for (size_t i = 0; i + 1 < count; ++i) {
        const auto offset = static_cast<size_t>(nextBelow(count - i));
        if (offset != 0) std::swap(values[i], values[i + offset]);
    }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int64_t numClusters, int64_t maxIterations,
                                                                std::optional<uint64_t> seed) {
    auto interval = kMeansSignposter().beginInterval("KMeans Clustering");
    const auto n = static_cast<int64_t>(embeddings.size());
    // No embeddings give an empty Result with no clusters and no centroids.
    if (n == 0) return {};
    const size_t dimension = embeddings.front().size();
    const std::vector<int64_t> zeros(static_cast<size_t>(n), 0);
    if (dimension == 0) return {zeros, {}};
    const int64_t k = std::min(n, numClusters);
    // k is zero or negative only when numClusters is, and then everything goes to cluster 0 with
    // no centroids.
    if (k <= 0) return {zeros, {}};
    // With at least as many clusters as embeddings, each embedding is its own cluster and its
    // unnormalised copy is its centroid. No random draws are made.
    if (numClusters >= n) {
        Result own{std::vector<int64_t>(static_cast<size_t>(n)), embeddings};
        for (int64_t i = 0; i < n; ++i) own.clusters[static_cast<size_t>(i)] = i;
        return own;
    }

    uint64_t startState = 0;
    if (seed) {
        startState = *seed;
    } else {
        // The whole 64-bit state is filled from the system source, so the result cannot be
        // reproduced afterwards.
        platform::system::fillSecureRandom(&startState, sizeof startState);
    }
    SeededRNG rng(startState);
    const auto normalized = normalizeEmbeddings(embeddings);
    auto centroids = initializeCentroids(normalized, k, rng);
    std::vector<int64_t> previous = zeros;
    // With no iterations allowed, the result is all zeros together with the initial centres.
    if (maxIterations <= 0) return {previous, centroids};

    // With maxIterations 1 the loop assigns once, updates once and returns on the limit check.
    for (int64_t iteration = 1;; ++iteration) {
        auto assignments = assignToCentroids(normalized, centroids);
        // The first round compares with all zeros, so an all-zero first assignment ends at once.
        if (assignments == previous) return {std::move(assignments), std::move(centroids)};
        centroids = updateCentroids(normalized, assignments, k, dimension, rng);
        if (iteration >= kMeansSlowIteration) {
            kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration));
        }
        // At the limit, the returned centroids are already updated from these assignments. When
        // the assignments converge, the centroids returned are the ones that produced them.
        if (iteration == maxIterations) return {std::move(assignments), std::move(centroids)};
        previous = std::move(assignments);
    }
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> normalized = embeddings;
    for (auto& row : normalized) {
        const double norm = std::sqrt(platform::dsp::sumOfSquares(row.data(), row.size()));
        // Rows with norm 1e-10 or less are left as they are, which avoids dividing by almost zero.
        if (norm > 1e-10) platform::dsp::multiplyScalar(row.data(), 1.0 / norm, row.data(), row.size());
    }
    return normalized;
}

std::vector<std::vector<double>> KMeansClustering::initializeCentroids(
    const std::vector<std::vector<double>>& embeddings, int64_t k, SeededRNG& rng) {
    std::vector<int64_t> order(embeddings.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    rng.shuffle(order);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(static_cast<size_t>(k));
    // Shuffled indices are distinct, so the k centres come from k different rows. Their values may
    // still be equal.
    for (int64_t c = 0; c < k; ++c) centroids.push_back(embeddings[static_cast<size_t>(order[static_cast<size_t>(c)])]);
    return centroids;
}

std::vector<int64_t> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                         const std::vector<std::vector<double>>& centroids) {
    std::vector<int64_t> assignments(embeddings.size(), 0);
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& embedding = embeddings[i];
        double best = std::numeric_limits<double>::max();
        for (size_t c = 0; c < centroids.size(); ++c) {
            const auto& centroid = centroids[c];
            // A centroid of another length gets the largest double, which never beats best under
            // the strict test. If every centroid mismatches, the embedding stays in cluster 0.
            const double distance = centroid.size() == embedding.size()
                                        ? platform::dsp::distanceSquared(embedding.data(), centroid.data(), embedding.size())
                                        : std::numeric_limits<double>::max();
            // Only a strictly smaller distance wins, so the lowest index wins ties.
            if (distance < best) {
                best = distance;
                assignments[i] = static_cast<int64_t>(c);
            }
        }
    }
    return assignments;
}

std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                   const std::vector<int64_t>& assignments, int64_t k,
                                                                   size_t dimension, SeededRNG& rng) {
    std::vector<std::vector<double>> sums(static_cast<size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<int64_t> counts(static_cast<size_t>(k), 0);
    for (size_t i = 0; i < embeddings.size(); ++i) {
        // Assignments come from assignToCentroids over k centroids, so each index lies in [0, k).
        const auto cluster = static_cast<size_t>(assignments[i]);
        auto& sum = sums[cluster];
        platform::dsp::add(sum.data(), embeddings[i].data(), sum.data(), dimension);
        ++counts[cluster];
    }
    for (size_t c = 0; c < sums.size(); ++c) {
        // A filled cluster becomes the mean of its members. An empty one takes a random embedding,
        // drawn in cluster order from the shared generator.
        if (counts[c] > 0) {
            platform::dsp::multiplyScalar(sums[c].data(), 1.0 / static_cast<double>(counts[c]), sums[c].data(), dimension);
        } else if (!embeddings.empty()) {
            sums[c] = embeddings[static_cast<size_t>(rng.nextBelow(embeddings.size()))];
        }
    }
    return sums;
}

}  // namespace tessaro
