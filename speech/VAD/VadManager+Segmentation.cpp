#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tessaro {

namespace {

// A silence inside speech remembered as a possible split point of an over-long segment.
struct CandidateSilence {
    int64_t start = 0;     // sample where the silence began
    int64_t duration = 0;  // samples until speech came back
    float minProbability = 1.0f;
};

// Samples [start, end).
struct SpeechSampleRange {
    int64_t start = 0;
    int64_t end = 0;
};

// The longest speech before a split: maxSpeechDuration less one chunk and the padding on both
// sides, at least 0; computed so that no step overflows whatever the padding.
std::optional<int64_t> maxSpeechLength(const VadSegmentationConfig& config, int64_t padding) {
    const auto maxSpeech = config.maxSpeechSamples();
    if (!maxSpeech) return std::nullopt;
    int64_t remaining = *maxSpeech - vadChunkSize;
    for (int side = 0; side < 2 && remaining > 0; ++side) remaining -= padding;
    return std::max<int64_t>(remaining, 0);
}

// The quietest-enough silence with the greatest duration (the earliest among equals); else, when
// none is quiet enough, the longest or the most recent one as configured.
std::optional<CandidateSilence> chooseSplitSilence(const std::vector<CandidateSilence>& candidates,
                                                   const VadSegmentationConfig& config) {
    const CandidateSilence* chosen = nullptr;
    for (const auto& candidate : candidates) {
        if (candidate.minProbability <= config.silenceThresholdForSplit() &&
            (!chosen || candidate.duration > chosen->duration)) {
            chosen = &candidate;
        }
    }
    if (!chosen && !candidates.empty()) {
        if (config.useMaxPossibleSilenceAtMaxSpeech()) {
            chosen = &*std::max_element(candidates.begin(), candidates.end(),
                                        [](const auto& a, const auto& b) { return a.duration < b.duration; });
        } else {
            chosen = &candidates.back();
        }
    }
    return chosen ? std::optional(*chosen) : std::nullopt;
}

// The hysteresis over chunk probabilities (probability i describes the chunk at i × 4096): speech
// starts at the onset threshold, ends after a long enough silence below the offset threshold, and
// is split at a remembered silence when it grows too long.
std::vector<SpeechSampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                        int64_t audioLengthSamples, float threshold,
                                                        const VadSegmentationConfig& config) {
    const float offsetThreshold = config.effectiveNegativeThreshold(threshold);
    const int64_t minSpeech = config.minSpeechSamples();
    const int64_t minSilence = config.minSilenceSamples();
    const int64_t minSilenceAtMaxSpeech = config.minSilenceAtMaxSpeechSamples();
    const std::optional<int64_t> maxSpeech = maxSpeechLength(config, config.speechPaddingSamples());

    bool inSpeech = false;
    int64_t speechStart = 0;
    std::optional<int64_t> tempEnd;
    std::optional<float> silenceMin;
    std::vector<CandidateSilence> candidates;
    std::vector<SpeechSampleRange> ranges;

    const auto clearSilence = [&] {
        tempEnd.reset();
        silenceMin.reset();
    };
    // Speech that ends at `end` counts when it lasted at least the minimum.
    const auto endSpeechAt = [&](int64_t end) {
        if (speechStart < end && end - speechStart >= minSpeech) {
            ranges.push_back({speechStart, std::min(audioLengthSamples, end)});
        }
        inSpeech = false;
        clearSilence();
    };

    for (size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const auto s = static_cast<int64_t>(i) * vadChunkSize;

        if (p >= threshold) {
            if (tempEnd) {
                const int64_t silence = s - *tempEnd;
                if (silence > minSilenceAtMaxSpeech) {
                    candidates.push_back({*tempEnd, silence, silenceMin.value_or(1.0f)});
                }
                clearSilence();
            }
            if (!inSpeech) {
                inSpeech = true;
                speechStart = s;
                continue;
            }
        } else if (!inSpeech) {
            continue;
        }

        if (maxSpeech && s - speechStart > *maxSpeech) {
            const auto chosen = chooseSplitSilence(candidates, config);
            const int64_t splitPoint = chosen ? chosen->start : s;
            if (speechStart < splitPoint && splitPoint - speechStart >= minSpeech) {
                ranges.push_back({speechStart, std::min(audioLengthSamples, splitPoint)});
            }
            candidates.clear();
            if (chosen && chosen->start + chosen->duration < s) {
                // The speech after the chosen silence goes on as the next segment.
                speechStart = chosen->start + chosen->duration;
                clearSilence();
                if (p < offsetThreshold) {
                    tempEnd = s;
                    silenceMin = p;
                    if (minSilence == 0) endSpeechAt(s);
                }
            } else {
                // This chunk cannot start the next segment; the next one above the onset does.
                inSpeech = false;
                clearSilence();
            }
            continue;
        }

        if (p < offsetThreshold) {
            if (!tempEnd) tempEnd = s;
            silenceMin = std::min(silenceMin.value_or(p), p);
            if (s - *tempEnd < minSilence) continue;
            endSpeechAt(*tempEnd);
            candidates.clear();
        }
    }

    if (inSpeech && speechStart < audioLengthSamples && audioLengthSamples - speechStart >= minSpeech) {
        ranges.push_back({speechStart, audioLengthSamples});
    }
    return ranges;
}

// min(end + amount, limit) without overflow, for end and amount of at least 0.
int64_t extendedEnd(int64_t end, int64_t amount, int64_t limit) {
    return amount >= limit - end ? limit : end + amount;
}

// Pads the ranges by the padding on both sides, sharing a gap shorter than twice the padding
// half and half, and drops what is empty once clamped to the recording.
std::vector<SpeechSampleRange> padSpeechSampleRanges(std::vector<SpeechSampleRange> ranges, int64_t length,
                                                     int64_t padding) {
    if (ranges.empty()) return ranges;
    ranges.front().start = std::max<int64_t>(ranges.front().start - padding, 0);
    for (size_t k = 0; k + 1 < ranges.size(); ++k) {
        auto& range = ranges[k];
        auto& next = ranges[k + 1];
        const int64_t gap = next.start - range.end;
        // gap < 2 × padding, where twice the padding may not fit.
        const int64_t step = gap < padding || gap - padding < padding ? gap / 2 : padding;
        range.end = extendedEnd(range.end, step, length);
        next.start = std::max<int64_t>(next.start - step, 0);
    }
    ranges.back().end = extendedEnd(ranges.back().end, padding, length);

    std::vector<SpeechSampleRange> kept;
    for (auto range : ranges) {
        range.start = std::max<int64_t>(std::min(range.start, length), 0);
        range.end = std::max(std::min(range.end, length), range.start);
        if (range.start < range.end) kept.push_back(range);
    }
    return kept;
}

}  // namespace

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    return segmentSpeech(processAudioSamples(samples), static_cast<int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);

    const float onset = config.speechThresholds(config_.defaultThreshold).onset;
    const auto ranges =
        padSpeechSampleRanges(detectSpeechSampleRanges(probabilities, totalSamples, onset, config), totalSamples,
                              config.speechPaddingSamples());
    std::vector<VadSegment> segments;
    segments.reserve(ranges.size());
    for (const auto& range : ranges) {
        const int64_t start = std::min(std::max<int64_t>(range.start, 0), totalSamples);
        const int64_t end = std::min(std::max(range.end, start), totalSamples);
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto sampleCount = static_cast<int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        const int64_t first = std::min(std::max<int64_t>(segment.startSample(sampleRate), 0), sampleCount);
        const int64_t end = std::min(std::max(segment.endSample(sampleRate), first), sampleCount);
        pieces.emplace_back(samples.begin() + first, samples.begin() + end);
    }
    return pieces;
}

}  // namespace tessaro
