#pragma once

#include <utility>

#include "platform/ml/Model.h"

namespace tessaro {

// The four loaded models of the engine: LLM prefill, LLM decode step, Flow and the HiFT vocoder.
struct CosyVoice3Models {
    CosyVoice3Models(platform::ml::Model prefill, platform::ml::Model decode, platform::ml::Model flow,
                     platform::ml::Model hift)
        : prefill(std::move(prefill)), decode(std::move(decode)), flow(std::move(flow)), hift(std::move(hift)) {}

    platform::ml::Model prefill;
    platform::ml::Model decode;
    platform::ml::Model flow;
    platform::ml::Model hift;
};

}  // namespace tessaro
