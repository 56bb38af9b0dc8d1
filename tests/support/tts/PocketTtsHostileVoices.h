#pragma once

#include <cstdint>

#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro::testing {

// A voice of `layers` layers whose caches, declared [2, 1, seqLen, 16, 64] F32, all name the one
// byte range [0, rangeBytes) (a hole when written), each with an I64 offset of 1.
SafetensorsWriter sharedRangeVoiceWriter(int64_t layers, int64_t seqLen, uint64_t rangeBytes);

}  // namespace tessaro::testing
