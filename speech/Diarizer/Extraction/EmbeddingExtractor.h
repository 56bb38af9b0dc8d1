#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// One 256-value speaker embedding per frame mask of a 10-second window, from the embedding model
// ("waveform" [3, 160000], "mask" [3, frames] → "embedding"). Each call makes its own inputs.
class EmbeddingExtractor {
public:
    static constexpr int64_t embeddingSize = 256;
    static constexpr int64_t windowSamples = 160000;
    // The most samples of the audio one call reads: the three rows of the waveform input.
    static constexpr int64_t maxSamplesRead = 3 * windowSamples;

    explicit EmbeddingExtractor(platform::ml::Model embeddingModel);

    // One embedding per mask, in order; a mask summing below the threshold gets 256 zeros without a
    // model run. Audio shorter than the window is repeated, and the mask's covered part with it.
    // Masks of different lengths are processingFailed before any model run.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const platform::ml::Model& model() const { return wespeakerModel_; }

private:
    void fillWaveformBuffer(std::span<const float> audio, platform::ml::MultiArray& buffer);
    static std::vector<float> extractEmbeddingOptimized(const platform::ml::DictionaryFeatureProvider& output,
                                                        int64_t speakerIndex);

    platform::ml::Model wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace tessaro
