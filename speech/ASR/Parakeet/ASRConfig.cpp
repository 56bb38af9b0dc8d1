/*
 * Builds the recognizer settings and their shared defaults; each default is a function-local
 * static, made once on its first call and then returned by reference.
 */
#include "speech/ASR/Parakeet/ASRConfig.h"

#include <algorithm>

namespace tessaro {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config;
    return config;
}

ASRConfig::ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize,
                     int64_t parallelChunkConcurrency, bool streamingEnabled, int64_t streamingThreshold)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max<int64_t>(1, parallelChunkConcurrency)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000);
    return config;
}

}  // namespace tessaro
