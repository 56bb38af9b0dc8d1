#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The one error type of the StyleTTS2 engine; what() is the case's description.
class StyleTTS2Error : public Error {
public:
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string message);
    static StyleTTS2Error unsupportedReferenceAudio(std::string message);
    static StyleTTS2Error textTooLong(int tokenCount, int maxLength);
    static StyleTTS2Error noBucketAvailable(int tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string message);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    Case kind() const noexcept { return kind_; }
    // The file name, message or stage, by case; empty for notInitialized and the counts.
    const std::string& text() const noexcept { return text_; }
    // The underlying error text (corruptedModel, inferenceFailed).
    const std::string& underlying() const noexcept { return underlying_; }
    const std::string& expected() const noexcept { return expected_; }  // invalidTensorShape
    const std::string& got() const noexcept { return got_; }            // invalidTensorShape
    int tokenCount() const noexcept { return tokenCount_; }   // textTooLong, noBucketAvailable
    int maxLength() const noexcept { return maxLength_; }     // textTooLong

private:
    StyleTTS2Error(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Case kind_;
    std::string text_;
    std::string underlying_;
    std::string expected_;
    std::string got_;
    int tokenCount_ = 0;
    int maxLength_ = 0;
};

}  // namespace tessaro
