#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of the offline diarizer; the description is the case's prefix followed by its message.
class OfflineDiarizationError : public Error {
public:
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string message);
    static OfflineDiarizationError invalidConfiguration(std::string message);
    static OfflineDiarizationError invalidBatchSize(std::string message);
    static OfflineDiarizationError processingFailed(std::string message);
    static OfflineDiarizationError exportFailed(std::string message);
    static OfflineDiarizationError noSpeechDetected();

    Case kind() const noexcept { return kind_; }
    // The case's message; empty for noSpeechDetected.
    const std::string& message() const noexcept { return message_; }

private:
    OfflineDiarizationError(Case kind, const char* prefix, std::string message)
        : Error(prefix + message), kind_(kind), message_(std::move(message)) {}

    Case kind_;
    std::string message_;
};

}  // namespace tessaro
