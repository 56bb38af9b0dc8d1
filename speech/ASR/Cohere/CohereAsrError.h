#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The error of the Cohere recognizer: every case carries one detail text, and the description is
// the case's prefix followed by it.
class CohereAsrError : public Error {
public:
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail);
    static CohereAsrError encodingFailed(std::string detail);
    static CohereAsrError decodingFailed(std::string detail);
    static CohereAsrError invalidInput(std::string detail);
    static CohereAsrError generationFailed(std::string detail);

    Case kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    CohereAsrError(Case kind, const char* prefix, std::string detail)
        : Error(prefix + detail), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
