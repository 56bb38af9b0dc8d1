#include <cmath>
#include <cstdint>
#include <vector>

#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

namespace tessaro {

AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto n = static_cast<int64_t>(samples.size());
    if (allowAlignment) {
        const int64_t frame = ASRConstants::samplesPerEncoderFrame;
        const int64_t aligned = (n + frame - 1) / frame * frame;
        if (n < aligned && aligned <= ASRConstants::maxModelSamples) {
            samples.resize(static_cast<size_t>(aligned), 0.0f);
            return {std::move(samples), aligned};
        }
    }
    return {std::move(samples), n};
}

}  // namespace tessaro
