#pragma once

#include <cstdint>

#include "speech/ASR/Parakeet/TdtConfig.h"

namespace tessaro {

// Recognizer settings.
struct ASRConfig {
    int64_t sampleRate;
    TdtConfig tdtConfig;
    int64_t encoderHiddenSize;
    int64_t parallelChunkConcurrency;  // chunk workers for long audio; at least 1
    bool streamingEnabled;             // read files above the threshold from disk window by window
    int64_t streamingThreshold;        // samples at sampleRate

    // parallelChunkConcurrency of 1 or less is stored as 1.
    ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize, int64_t parallelChunkConcurrency,
              bool streamingEnabled, int64_t streamingThreshold);

    // 16 kHz, the default decoder, 1024 hidden, 4 workers, streaming above 30 s.
    static const ASRConfig& defaultConfig();
};

}  // namespace tessaro
