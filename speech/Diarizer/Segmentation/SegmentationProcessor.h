#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Frame time base of one segmentation window: frame f begins at start + f × step.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;
    double step = 0.016875;
};

// [batch][frame][local speaker] of 0.0 or 1.0.
using SegmentationValues = std::vector<std::vector<std::vector<float>>>;

// Runs the powerset segmentation model on one window and decodes its per-frame classes into
// three local speakers.
class SegmentationProcessor {
public:
    static constexpr int64_t speakerCount = 3;
    static constexpr int64_t classCount = 7;

    SegmentationProcessor();

    // The first chunkSize samples (zero-padded) as "audio" [1, 1, chunkSize]; returns the decoded
    // "segments" and the model's outputs. An output that is missing, of rank below 3, without
    // frames or with more than seven classes is processingFailed.
    std::pair<SegmentationValues, platform::ml::DictionaryFeatureProvider> getSegments(
        std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, int64_t chunkSize);

    // Scores [batch][frame][class] to speakers; the lowest class wins a tie. The fallback gives
    // the same values without the aligned array.
    SegmentationValues powersetConversionOptimized(const SegmentationValues& scores);
    static SegmentationValues powersetConversionFallback(const SegmentationValues& scores);

private:
    SegmentationValues processSegmentsOptimized(const platform::ml::MultiArray& output);

    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace tessaro
