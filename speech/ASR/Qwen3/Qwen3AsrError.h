#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The error of the Qwen3 recognizer, its bundle and its streaming wrapper.
class Qwen3AsrError : public Error {
public:
    enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

    static Qwen3AsrError modelNotFound(std::string detail);
    static Qwen3AsrError encoderFailed(std::string detail);
    static Qwen3AsrError decoderFailed(std::string detail);
    static Qwen3AsrError generationFailed(std::string detail);
    static Qwen3AsrError invalidVocabulary();

    Case kind() const noexcept { return kind_; }
    // The case's text; empty for invalidVocabulary.
    const std::string& detail() const noexcept { return detail_; }

private:
    Qwen3AsrError(Case kind, std::string description, std::string detail)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

    Case kind_;
    std::string detail_;
};

}  // namespace tessaro
