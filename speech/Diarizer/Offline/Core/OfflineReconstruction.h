#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/SegmentationOutput.h"
#include "speech/Diarizer/TimedSpeakerSegment.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// The last step of the offline diarizer: projects every window's speaker activity onto one frame
// grid, lets as many clusters speak per frame as the windows count speakers, cuts the runs into
// segments named "S1", "S2", … (cluster index + 1), merges close ones, drops short ones and, when
// the configuration asks, removes overlaps. A value; nothing is kept between calls.
class OfflineReconstruction {
public:
    OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
        : config_(std::move(config)), logger_(std::move(logger)) {}

    // hardClusters: one row per window, one cluster index per local speaker (values outside
    // 0 … K − 1, such as −2, contribute no activity); centroids: one per cluster (K of them).
    // Segments sorted by start time; empty for a segmentation without windows, frames or a
    // positive frame duration, or one whose frames cannot be counted in 64 bits. A window at a
    // NaN or infinite offset is left out. Never fails.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids) const;

    // Speaker id to the mean embedding of its segments (every segment of an id carries the same
    // centroid, so this is that centroid). Never fails.
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

private:
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace tessaro
