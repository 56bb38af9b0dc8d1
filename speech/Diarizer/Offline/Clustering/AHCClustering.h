#pragma once

#include <cstdint>
#include <vector>

#include "platform/system/Signposter.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// First clusters of the offline diarizer: centroid-linkage agglomerative clustering of the
// length-normalised embeddings, cut at a cosine-similarity threshold. A value; calls share nothing.
class AHCClustering {
public:
    AHCClustering(AppLogger logger, platform::system::Signposter signposter)
        : logger_(std::move(logger)), signposter_(std::move(signposter)) {}

    // One cluster per row (all rows of one length), numbered from 0 in order of first
    // appearance. Never fails: when the linkage cannot be built every row is its own cluster.
    std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

private:
    std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) const;
    double convertThresholdToDistance(double threshold) const;
    std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                   double distanceThreshold) const;
    static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& clusters);

    AppLogger logger_;
    platform::system::Signposter signposter_;
};

}  // namespace tessaro
