/*
 * Declares the recognizer's error type: a Case tag plus, depending on the case, a detail text, an
 * underlying exception or a file path, beside the description held by the Error base. The
 * constructor is private, so outside code makes these values through the static factories.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The recognizer's errors; shared by every recognizer of the package.
class ASRError : public Error {
public:
    // kind() returns one of these; callers switch on it to know which accessor carries data.
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string detail);
    static ASRError unsupportedPlatform(std::string detail);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Case kind() const noexcept { return kind_; }
    // The detail text of processingFailed and unsupportedPlatform.
    const std::string& detail() const noexcept { return detail_; }
    // The underlying error of streamingConversionFailed and fileAccessFailed.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The file of fileAccessFailed.
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    // Sets only the kind and the base description; detail_, underlying_ and file_ stay
    // default-constructed: an empty string, a null exception_ptr and an empty path.
    ASRError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Case kind_;
    std::string detail_;
    std::exception_ptr underlying_;
    std::filesystem::path file_;
};

}  // namespace tessaro
