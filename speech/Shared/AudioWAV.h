#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// Encodes float samples as a complete 16-bit mono PCM WAV file in memory.
struct AudioWAV {
    // The samples are normalized by their peak, clamped to [-1, 1] and scaled by 32767 (NaN
    // becomes 32767). Throws AudioConverterError::conversionFailed for a rate that is negative,
    // not finite or whose byte rate does not fit the header, and for data beyond the format's
    // 32-bit sizes.
    static std::vector<uint8_t> data(const std::vector<float>& samples, double sampleRate);
};

}  // namespace tessaro
