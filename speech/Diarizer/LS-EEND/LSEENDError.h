#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Failures of the LS-EEND model, its feature provider and its diarizer. Every case but
// notInitialized carries its whole message; what() is that message.
class LSEENDError : public Error {
public:
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message) {
        return {Case::initializationFailed, std::move(message)};
    }
    static LSEENDError inferenceFailed(std::string message) { return {Case::inferenceFailed, std::move(message)}; }
    static LSEENDError invalidInputSize(std::string message) { return {Case::invalidInputSize, std::move(message)}; }
    static LSEENDError notInitialized() { return {Case::notInitialized, "notInitialized"}; }

    Case kind() const noexcept { return kind_; }

private:
    LSEENDError(Case kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Case kind_;
};

}  // namespace tessaro
