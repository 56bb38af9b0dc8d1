#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of the online diarizer, also thrown by the aligned buffer pool.
class DiarizerError : public Error {
public:
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string detail);
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    Case kind() const noexcept { return kind_; }
    // The detail of processingFailed; empty for the other cases.
    const std::string& detail() const noexcept { return detail_; }

private:
    DiarizerError(Case kind, std::string description, std::string detail = {})
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
