#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The errors of voice activity detection.
class VadError : public Error {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string detail);
    static VadError notInitialized();
    static VadError modelLoadingFailed();

    Case kind() const noexcept { return kind_; }
    // The detail of modelProcessingFailed; empty for the other cases.
    const std::string& detail() const noexcept { return detail_; }

private:
    VadError(Case kind, std::string description, std::string detail = {})
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
