/*
 * Turns per-window speaker weights and each window's cluster assignment into timed speaker
 * segments. buildSegments maps every window frame onto one grid that starts at time 0. For each
 * grid frame it sets a speaker count from the rounded mean of the summed weights, then picks that
 * many clusters by their summed activation. A sweep opens, extends and closes one run per cluster.
 * The closed runs pass through mergeSegments and then sanitize, which may call excludeOverlaps.
 * buildSpeakerDatabase averages the embeddings of finished segments per speaker id.
 */
#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessaro {

namespace {

// One open speaker run of the sweep.
struct ReconstructionAccumulator {
    // Time at which the run's first grid frame starts.
    double start = 0;
    // End of the run's latest grid frame, t + frameDuration.
    double end = 0;
    // Sum of the per-frame mean activations; divided by frameCount when the run closes, it becomes
    // the segment's quality.
    double scoreSum = 0;
    int64_t frameCount = 0;
};

// Halves go to the even neighbour (2.5 → 2, 3.5 → 4), whatever the floating-point mode.
double roundHalfToEven(double value) {
    // Rounds exact halves to the even integer. Negative values work too: −2.5 gives lower −3,
    // fraction 0.5, fmod(−3, 2) = −1, so the result is −2.
    const double lower = std::floor(value);
    const double fraction = value - lower;
    if (fraction < 0.5) return lower;
    if (fraction > 0.5) return lower + 1;
    return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

// Clamps to [0, 1] in double before narrowing to float.
float clampedQuality(double quality) { return static_cast<float>(std::clamp(quality, 0.0, 1.0)); }

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(const SegmentationOutput& segmentation,
                                                                      const std::vector<std::vector<int64_t>>& hardClusters,
                                                                      const std::vector<std::vector<double>>& centroids) const {
    const double frameDuration = segmentation.frameDuration;
    // Writing !(frameDuration > 0) rejects NaN as well as zero and negative durations.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0)) return {};
    // K comes from the number of centroids, not from hardClusters; cluster indices at or above K
    // are ignored.
    const auto clusterCount = static_cast<int64_t>(centroids.size());
    const auto chunkCount = static_cast<size_t>(segmentation.numChunks);

    // A window without a place in time (a caller's NaN or infinite offset) contributes nothing.
    std::vector<double> offsets(chunkCount);
    double end = 0;
    for (size_t j = 0; j < chunkCount; ++j) {
        // A window without a listed offset is placed at j × window duration: j = 3 with 10 s
        // windows gives 30 s.
        offsets[j] = j < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[j]
                                                           : config_.segmentation.windowDurationSeconds * static_cast<double>(j);
        // end starts at 0 and grows to the latest window end. Example: offset 3, 0.5 s frames and
        // 4 frames give 5.
        if (std::isfinite(offsets[j])) end = std::max(end, offsets[j] + frameDuration * static_cast<double>(segmentation.numFrames));
    }
    // Continuing the example, 5 / 0.5 gives 10 grid frames.
    const double gridFrames = std::ceil(end / frameDuration);
    // 2^63: a grid whose frames cannot be counted in 64 bits has no frames to hold.
    if (!(gridFrames < 9223372036854775808.0)) return {};
    // The grid always has at least one frame, even when no window has a finite offset.
    const auto frameTotal = static_cast<int64_t>(std::max(1.0, gridFrames));
    const auto grid = static_cast<size_t>(frameTotal);
    const auto clusters = static_cast<size_t>(clusterCount);

    // Per frame and cluster (row-major), and per frame.
    std::vector<double> activationSum(grid * clusters, 0.0);
    std::vector<double> contributions(grid * clusters, 0.0);
    std::vector<double> weightSum(grid, 0.0);
    std::vector<double> coverage(grid, 0.0);

    // Windows past the end of speakerWeights are skipped.
    const size_t windows = std::min(chunkCount, segmentation.speakerWeights.size());
    std::vector<float> clusterValues(clusters);
    // A window without a hardClusters row uses −2 for every slot. It adds no activation, but its
    // weights still count toward the frame's speaker count.
    const std::vector<int64_t> unassigned(static_cast<size_t>(std::max<int64_t>(0, segmentation.numSpeakers)), -2);
    for (size_t j = 0; j < windows; ++j) {
        const auto& rows = segmentation.speakerWeights[j];
        if (rows.empty() || !std::isfinite(offsets[j])) continue;
        const auto& assignment = j < hardClusters.size() ? hardClusters[j] : unassigned;
        for (size_t k = 0; k < rows.size(); ++k) {
            // std::round takes halves away from zero.
            const double position = std::round((offsets[j] + frameDuration * static_cast<double>(k)) / frameDuration);
            // Frames before time 0 or past the last grid frame pile up on the edge frames.
            const auto g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(frameTotal - 1)));
            const auto& row = rows[k];
            std::fill(clusterValues.begin(), clusterValues.end(), 0.0f);
            // Local speakers mapped to the same cluster keep the larger weight, not the sum: 0.3
            // and 0.7 for cluster 1 give 0.7.
            for (size_t l = 0; l < std::min(assignment.size(), row.size()); ++l) {
                const int64_t c = assignment[l];
                if (c < 0 || c >= clusterCount) continue;
                auto& value = clusterValues[static_cast<size_t>(c)];
                value = std::max(value, row[l]);
            }
            double rowSum = 0;
            // Every local speaker's weight enters rowSum, including assigned and unassigned ones;
            // coverage counts how many window frames landed on g.
            for (const float weight : row) rowSum += weight;
            weightSum[g] += rowSum;
            coverage[g] += 1;
            for (size_t c = 0; c < clusters; ++c) {
                // Writing !(x > 0) also skips NaN. Only clusters with positive activation add a
                // contribution.
                if (!(clusterValues[c] > 0)) continue;
                activationSum[g * clusters + c] += clusterValues[c];
                contributions[g * clusters + c] += 1;
            }
        }
    }

    // The per-frame count is capped at the smaller of the local speaker count and K; a negative
    // limit becomes 0 below.
    const int64_t speakerLimit = std::min(segmentation.numSpeakers, clusterCount);
    std::vector<int64_t> speakerCounts(grid, 0);
    std::map<int64_t, int64_t> histogram;
    for (size_t g = 0; g < grid; ++g) {
        // Grid frames that no window reached keep the count 0 and stay out of the histogram.
        if (!(coverage[g] > 0)) continue;
        // Example: row sums 1.2 and 1.8 over two windows give a mean of 1.5, which rounds to 2; a
        // mean of 2.5 also gives 2.
        const double rounded = roundHalfToEven(weightSum[g] / coverage[g]);
        const auto count = static_cast<int64_t>(std::clamp(rounded, 0.0, static_cast<double>(std::max<int64_t>(0, speakerLimit))));
        speakerCounts[g] = count;
        ++histogram[count];
    }
    if (!histogram.empty()) {
        // Logged as count:frames pairs in ascending count order.
        std::string line = "Speaker-count histogram ";
        for (auto it = histogram.begin(); it != histogram.end(); ++it) {
            if (it != histogram.begin()) line += ", ";
            line += std::to_string(it->first) + ":" + std::to_string(it->second);
        }
        logger_.debug(line);
    }

    // Runs are keyed by cluster index, so runs closed at one frame enter the list in ascending
    // cluster order.
    std::map<int64_t, ReconstructionAccumulator> open;
    std::vector<TimedSpeakerSegment> closed;
    // Closing a run emits a segment named "S" plus (index + 1), carrying the cluster's centroid as
    // a float embedding. The segment spans from run.start to endTime, and its quality is the mean
    // per-frame activation.
    const auto close = [&](int64_t c, const ReconstructionAccumulator& run, double endTime) {
        std::vector<float> embedding;
        if (c < clusterCount) {
            const auto& centroid = centroids[static_cast<size_t>(c)];
            embedding.assign(centroid.begin(), centroid.end());
        } else if (!centroids.empty()) {
            embedding.assign(centroids.front().size(), 0.0f);
        }
        closed.emplace_back("S" + std::to_string(c + 1), std::move(embedding), static_cast<float>(run.start),
                            static_cast<float>(endTime), clampedQuality(run.scoreSum / static_cast<double>(run.frameCount)));
    };

    std::vector<int64_t> order(clusters);
    std::vector<bool> isSelected(clusters);
    for (size_t g = 0; g < grid; ++g) {
        // Grid frame g starts at g × frameDuration seconds.
        const double t = static_cast<double>(g) * frameDuration;
        std::fill(isSelected.begin(), isSelected.end(), false);
        const auto n = static_cast<size_t>(speakerCounts[g]);
        if (n > 0) {
            // Example: count 2 and sums {0.4, 0.9, 0.9} give the order 1, 2, 0, so clusters 1 and
            // 2 are selected. When n exceeds the number of active clusters, clusters with sum 0
            // are selected too.
            std::iota(order.begin(), order.end(), int64_t{0});
            const double* sums = activationSum.data() + g * clusters;
            // Highest sum first, equal sums in ascending cluster index.
            std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
                return sums[static_cast<size_t>(a)] > sums[static_cast<size_t>(b)];
            });
            for (size_t i = 0; i < n; ++i) isSelected[static_cast<size_t>(order[i])] = true;
        }
        // A run whose cluster is not selected at g closes at the start time of g.
        for (auto it = open.begin(); it != open.end();) {
            if (isSelected[static_cast<size_t>(it->first)]) {
                ++it;
                continue;
            }
            close(it->first, it->second, t);
            it = open.erase(it);
        }
        for (size_t c = 0; c < clusters; ++c) {
            if (!isSelected[c]) continue;
            const double count = contributions[g * clusters + c];
            // The mean activation over the contributing windows; a cluster selected without any
            // contribution adds 0, which lowers the run's quality.
            const double activation = count > 0 ? activationSum[g * clusters + c] / count : 0.0;
            // An existing run is extended, and a new run starts at t.
            auto [it, isNew] = open.try_emplace(static_cast<int64_t>(c));
            auto& run = it->second;
            if (isNew) {
                run = {t, t + frameDuration, activation, 1};
            } else {
                run.end = t + frameDuration;
                run.scoreSum += activation;
                ++run.frameCount;
            }
        }
    }
    // Runs still open after the last frame close at their own end.
    for (const auto& [c, run] : open) {
        if (run.start < run.end) close(c, run, run.end);
    }

    // Same-speaker segments separated by no more than the larger of the two configured gaps are
    // merged.
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(closed), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    // Only neighbours in start order are merged. A different speaker's segment in between keeps
    // them apart, while overlapping segments of one speaker (negative gap) merge.
    if (segments.empty()) return {};
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
        if (next.speakerId() != current.speakerId() || gap > gapThreshold) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        const float d1 = current.endTimeSeconds() - current.startTimeSeconds();
        const float d2 = next.endTimeSeconds() - next.startTimeSeconds();
        const float q1 = current.qualityScore();
        const float q2 = next.qualityScore();
        // Quality is weighted by duration: d1 = 2, q1 = 0.8, d2 = 1 and q2 = 0.5 give (1.6 + 0.5)
        // / 3 = 0.7. Two zero-length segments take the plain mean.
        const float quality = d1 + d2 > 0 ? (d1 * q1 + d2 * q2) / (d1 + d2) : (q1 + q2) * 0.5f;
        // The merged segment keeps the first segment's embedding and start and takes the later of
        // the two ends.
        current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                      std::max(current.endTimeSeconds(), next.endTimeSeconds()), std::clamp(quality, 0.0f, 1.0f));
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
    // With a minimum of 0.5 s, a 0.4 s segment is dropped and a 0.5 s one is kept.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds() - segment.startTimeSeconds() >= minimum) kept.push_back(std::move(segment));
    }
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Takes segments sorted by start. Each one is cut to start no earlier than the end of the last
// kept segment, so a segment that lies wholly inside the previous one disappears.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> result;
    for (const auto& segment : segments) {
        float cut = segment.startTimeSeconds();
        if (!result.empty()) cut = std::max(cut, result.back().endTimeSeconds());
        const float end = segment.endTimeSeconds();
        // A trimmed piece shorter than the embedding minimum duration is dropped.
        if (!(end > cut) || end - cut < minimum) continue;
        const float length = end - segment.startTimeSeconds();
        // Quality shrinks with the share kept: a segment from 1 to 3 cut at 2 keeps 0.5, so
        // quality 0.8 becomes 0.4.
        const float share = length > 0 ? (end - cut) / length : 1.0f;
        result.emplace_back(segment.speakerId(), segment.embedding(), cut, end,
                            std::clamp(segment.qualityScore() * share, 0.0f, 1.0f));
    }
    return result;
}

// Returns an empty map for empty input. The first segment of an id sets the vector length; later
// embeddings are added over the shorter of the two lengths.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    // Summed in 64-bit, so the mean of copies of one centroid is that centroid exactly.
    std::map<std::string, std::pair<std::vector<double>, int64_t>> sums;
    for (const auto& segment : segments) {
        auto [it, isNew] = sums.try_emplace(segment.speakerId());
        auto& [sum, count] = it->second;
        const auto& embedding = segment.embedding();
        if (isNew) {
            sum.assign(embedding.begin(), embedding.end());
        } else {
            for (size_t i = 0; i < std::min(sum.size(), embedding.size()); ++i) sum[i] += embedding[i];
        }
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, entry] : sums) {
        // Each summed component is divided by the number of segments of that id.
        const double scale = 1.0 / static_cast<double>(entry.second);
        std::vector<float> mean(entry.first.size());
        for (size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<float>(entry.first[i] * scale);
        database.emplace(id, std::move(mean));
    }
    return database;
}

}  // namespace tessaro
