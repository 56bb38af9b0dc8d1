/*
 * Looks up the frames a duration bin stands for, rejecting any index outside the table.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"

#include <string>

#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

int TdtDurationMapping::mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
    // The sign is checked before the size_t cast; an empty table rejects every index.
    if (binIndex < 0 || static_cast<size_t>(binIndex) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
    }
    return durationBins[static_cast<size_t>(binIndex)];
}

}  // namespace tessaro
