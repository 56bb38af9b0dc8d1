#pragma once

#include <cstdint>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Failures of making a random-access sample source.
class AudioSourceError : public Error {
public:
    enum class Case { processingFailed };

    static AudioSourceError processingFailed(std::string message);
    // "Failed to allocate <label in lower case> buffer (<frames> frames)".
    static AudioSourceError failedToAllocateBuffer(const std::string& label, uint64_t requestedFrames);

    Case kind() const noexcept { return Case::processingFailed; }
    const std::string& message() const noexcept { return message_; }

private:
    explicit AudioSourceError(std::string message)
        : Error("Processing failed: " + message), message_(std::move(message)) {}

    std::string message_;
};

}  // namespace tessaro
