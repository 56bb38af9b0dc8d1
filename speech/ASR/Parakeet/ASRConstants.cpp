/*
 * Derives frame and sample counts from the fixed Parakeet constants.
 */
#include "speech/ASR/Parakeet/ASRConstants.h"

#include <cmath>

namespace tessaro {

int ASRConstants::calculateEncoderFrames(int64_t sampleCount) {
    // Rounds up, so 1281 samples give 2 frames.
    return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / samplesPerEncoderFrame));
}

int ASRConstants::minimumRequiredSamples(int rate) {
    return static_cast<int>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

}  // namespace tessaro
