#pragma once

#include <vector>

namespace tessaro {

struct TdtDurationMapping {
    // Frames to advance for a duration-bin index; throws ASRError::processingFailed
    // "Duration bin index out of range: <index>" for an index outside the bins.
    static int mapDurationBin(int binIndex, const std::vector<int>& durationBins);
};

}  // namespace tessaro
