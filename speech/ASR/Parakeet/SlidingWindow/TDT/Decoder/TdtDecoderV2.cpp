/*
 * Forces the v2 blank id of 1024 onto an ASR config and carries every other setting across
 * unchanged.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"

namespace tessaro {

namespace {

ASRConfig withV2Blank(const ASRConfig& config) {
    if (config.tdtConfig.blankId == TdtDecoderV2::blankId) return config;
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = TdtDecoderV2::blankId;
    // The config is rebuilt from its own fields, with only the TDT settings replaced.
    return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold);
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withV2Blank(config)) {}

}  // namespace tessaro
