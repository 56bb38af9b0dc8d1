#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of the Sortformer diarizer, its model wrapper and its state updater. The cases with a
// detail describe themselves as a fixed prefix followed by the detail.
class SortformerError : public Error {
public:
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string detail);
    static SortformerError preprocessorFailed(std::string detail);
    static SortformerError inferenceFailed(std::string detail);
    static SortformerError invalidState(std::string detail);
    static SortformerError configurationError(std::string detail);
    static SortformerError insufficientChunkLength(std::string detail);
    static SortformerError insufficientPredsLength(std::string detail);
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();

    Case kind() const noexcept { return kind_; }
    // The case's payload; empty for notInitialized and invalidAudioData.
    const std::string& detail() const noexcept { return detail_; }

private:
    SortformerError(Case kind, std::string description, std::string detail = {})
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
