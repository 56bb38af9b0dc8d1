/*
 * Builds each ASRError case with its message. The factories given a detail, file or underlying
 * exception also keep it on the error, and those with an exception put describeError's text of it
 * into the message.
 */
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

ASRError ASRError::processingFailed(std::string detail) {
    // The message is built from detail before the move, so it holds the text while detail_ keeps
    // the bare detail.
    ASRError error(Case::processingFailed, "ASR processing failed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

ASRError ASRError::unsupportedPlatform(std::string detail) {
    // Here the detail alone is the message, with no prefix.
    ASRError error(Case::unsupportedPlatform, detail);
    error.detail_ = std::move(detail);
    return error;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    ASRError error(Case::streamingConversionFailed, "Streaming audio conversion failed: " + describeError(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying) {
    ASRError error(Case::fileAccessFailed,
                   "Failed to access audio file at " + file.string() + ": " + describeError(underlying));
    error.file_ = std::move(file);
    error.underlying_ = std::move(underlying);
    return error;
}

ASRError ASRError::notInitialized() {
    // The remaining cases carry fixed messages and store no detail, file or exception.
    return {Case::notInitialized, "AsrManager not initialized. Call initialize() first."};
}

ASRError ASRError::invalidAudioData() {
    return {Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}

ASRError ASRError::modelLoadFailed() { return {Case::modelLoadFailed, "Failed to load Parakeet CoreML models."}; }

ASRError ASRError::modelCompilationFailed() {
    return {Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts."};
}

}  // namespace tessaro
