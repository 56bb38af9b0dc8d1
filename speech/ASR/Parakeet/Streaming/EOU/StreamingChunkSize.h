#pragma once

#include <cstdint>
#include <string>

#include "speech/Repo.h"

namespace tessaro {

// The chunk geometries of the end-of-utterance models. ms320's chunk is 630 ms long while it
// advances by 320 ms.
class StreamingChunkSize {
public:
    enum class Case : uint8_t { ms160, ms320, ms1280 };
    static constexpr Case ms160 = Case::ms160;
    static constexpr Case ms320 = Case::ms320;
    static constexpr Case ms1280 = Case::ms1280;

    constexpr StreamingChunkSize(Case value) : value_(value) {}  // NOLINT: implicit like an enum case
    constexpr Case value() const noexcept { return value_; }
    friend constexpr bool operator==(StreamingChunkSize, StreamingChunkSize) = default;

    int64_t durationMs() const;
    int64_t chunkSamples() const;  // samples handed to the encoder per chunk
    int64_t shiftSamples() const;  // samples the buffer advances per chunk
    int64_t melFrames() const;
    int64_t validOutputLen() const;  // most encoder frames decoded per chunk
    int64_t preCacheSize() const;    // frames of the mel pre-cache
    std::string modelSubdirectory() const;
    Repo repo() const;

private:
    Case value_;
};

}  // namespace tessaro
