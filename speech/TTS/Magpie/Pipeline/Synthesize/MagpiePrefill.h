#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"

namespace tessaro {

// Fills a fresh cache with a speaker's context before the first audio frame: in one prediction
// of the batched prefill model, or position by position through the decoder step. The speaker
// embedding holds speakerContextLength × dModel floats, row-major by position; any other length
// is refused with MagpieError::inferenceFailed before a prediction.
class MagpiePrefill {
public:
    explicit MagpiePrefill(platform::ml::Model decoderStep);

    void prefill(const std::vector<float>& speakerEmbedding, int speakerContextLength, int dModel,
                 const platform::ml::MultiArray& encoderOutput, const platform::ml::MultiArray& encoderMask,
                 MagpieKvCache& cache) const;
    void prefillFast(const platform::ml::Model& decoderPrefill, const std::vector<float>& speakerEmbedding,
                     int speakerContextLength, int dModel, const platform::ml::MultiArray& encoderOutput,
                     const platform::ml::MultiArray& encoderMask, MagpieKvCache& cache) const;

    // The guidance pass's encoder inputs: a float32 zero output of the shape, and a float32
    // [1, maxTextLen] mask whose only non-zero element is the first.
    static std::pair<platform::ml::MultiArray, platform::ml::MultiArray> makeUnconditional(
        const std::vector<int64_t>& encoderOutputShape, int maxTextLen);

private:
    AppLogger logger_{"MagpiePrefill"};
    platform::ml::Model decoderStep_;
};

}  // namespace tessaro
