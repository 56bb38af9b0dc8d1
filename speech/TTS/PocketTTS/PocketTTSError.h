#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The error of the PocketTTS engine. Each case carries a detail; the description wraps it.
class PocketTTSError : public Error {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string detail);    // "Download failed: <detail>"
    static PocketTTSError corruptedModel(std::string detail);    // "Model <detail> is corrupted"
    static PocketTTSError modelNotFound(std::string detail);     // "Model <detail> not found"
    static PocketTTSError processingFailed(std::string detail);  // "Processing failed: <detail>"

    Case kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    PocketTTSError(Case kind, std::string description, std::string detail)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
