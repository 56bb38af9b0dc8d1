#pragma once

#include <vector>

#include "speech/Diarizer/DiarizerChunkResult.h"
#include "speech/Diarizer/DiarizerSegment.h"

namespace tessaro {

// What one timeline step produced: the segments it emitted, ordered by slot and, within a slot, by
// time, and the predictions it consumed.
struct DiarizerTimelineUpdate {
    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments, DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)),
          tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace tessaro
