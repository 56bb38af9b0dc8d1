#pragma once

#include "speech/Shared/Error.h"

namespace tessaro {

// Refusals of AudioStream's initializer; compared by case.
class AudioStreamError : public Error {
public:
    enum class Case {
        bufferTooSmall,
        invalidChunkSkip,
        invalidChunkDuration,
        // The rate is not positive and finite, so no converter can target it.
        invalidSampleRate,
        // The capacity in samples is not finite or beyond what one buffer may hold.
        bufferTooLarge,
    };

    explicit AudioStreamError(Case kind);

    Case kind() const noexcept { return kind_; }
    bool operator==(const AudioStreamError& other) const noexcept { return kind_ == other.kind_; }

private:
    Case kind_;
};

}  // namespace tessaro
