#pragma once

#include "speech/ASR/Parakeet/ASRConfig.h"

namespace tessaro {

// The settings for windows of the models whose blank is 1024; they are decoded by a TdtDecoderV3
// made from `config`, without language or vocabulary.
struct TdtDecoderV2 {
    static constexpr int blankId = 1024;

    ASRConfig config;

    // Keeps config when its blank id is 1024, else a copy with blank id 1024.
    explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace tessaro
