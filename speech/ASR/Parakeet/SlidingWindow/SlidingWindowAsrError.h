/*
 * Declares the recognizer's error type: a description passed to Error plus a kind. Instances are
 * created only through the static factories, since the constructor is private, and each factory
 * fills the field its case uses.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "speech/Shared/AudioSource.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of the sliding-window recognizer and of the session that shares models among them.
class SlidingWindowAsrError : public Error {
public:
    // SlidingWindowAsrManager::attemptErrorRecovery switches over every case and resets the
    // decoder only for modelProcessingFailed, so a new case needs a branch there.
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string detail);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case kind() const noexcept { return kind_; }
    // The source of streamAlreadyExists.
    std::optional<AudioSource> source() const noexcept { return source_; }
    // The wrapped error of the three failure cases.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The text of invalidConfiguration.
    const std::string& detail() const noexcept { return detail_; }

private:
    // Private, so each kind comes with the field its factory sets and no other.
    SlidingWindowAsrError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    static SlidingWindowAsrError wrapping(Case kind, const char* prefix, std::exception_ptr underlying);

    Case kind_;
    std::optional<AudioSource> source_;
    std::exception_ptr underlying_;
    std::string detail_;
};

}  // namespace tessaro
