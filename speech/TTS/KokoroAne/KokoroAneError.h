/*
 * Defines one error type for every failure of the Kokoro chain for the Neural Engine: a case says
 * what went wrong, and accessors carry that case's data. The constructor is private, so values
 * come only from the static factories. The constructor sets only the description passed to Error
 * and the case, so every carried field starts empty, zero or null until a factory fills it.
 * Callers switch on kind() and then read the accessor that matches the case.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The error of the Kokoro chain for the Neural Engine; what() is the case's description.
class KokoroAneError : public Error {
public:
    // The cases of the error; each one has a static factory of the same name below.
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string detail);
    static KokoroAneError vocabMissing(const std::filesystem::path& url);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& url, std::string detail);
    static KokoroAneError voicePackMissing(const std::filesystem::path& url);
    static KokoroAneError invalidVoicePack(std::string detail);
    static KokoroAneError phonemeSequenceTooLong(int64_t count);
    static KokoroAneError inputProcessingFailed(std::string detail);
    static KokoroAneError acousticFramesExceedCap(int64_t have, int64_t cap);
    // The underlying failure is held as an exception_ptr, so a caller can rethrow it with
    // std::rethrow_exception and catch its own type.
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError audioConversionFailed(std::string detail);

    Case kind() const noexcept { return kind_; }
    // The name, the detail or the stage raw value the case carries (empty for the others).
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& url() const noexcept { return url_; }  // vocab and voice-pack cases
    int64_t count() const noexcept { return count_; }                    // phonemeSequenceTooLong; have
    int64_t cap() const noexcept { return cap_; }                        // acousticFramesExceedCap
    const std::exception_ptr& underlying() const noexcept { return underlying_; }  // predictionFailed

private:
    // Private, so no error exists without a case and a description; detail_, url_, count_, cap_
    // and underlying_ keep their defaults unless the factory sets them.
    KokoroAneError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Case kind_;
    std::string detail_;
    std::filesystem::path url_;
    int64_t count_ = 0;
    int64_t cap_ = 0;
    std::exception_ptr underlying_;
};

}  // namespace tessaro
