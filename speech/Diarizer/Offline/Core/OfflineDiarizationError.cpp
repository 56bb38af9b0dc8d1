/*
 * Builds each OfflineDiarizationError case through the private constructor, which joins a fixed
 * prefix to the caller's message. The description inherited from Error is prefix plus message,
 * while message() keeps the bare text, so callers can show either form.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace tessaro {

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string message) {
    return {Case::modelNotLoaded, "Model not loaded: ", std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, "Invalid configuration: ", std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string message) {
    return {Case::invalidBatchSize, "Invalid batch size: ", std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string message) {
    return {Case::processingFailed, "Processing failed: ", std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string message) {
    return {Case::exportFailed, "Failed to export data: ", std::move(message)};
}
// Passes an empty message, so the description is the prefix alone and message() returns an empty
// string.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    return {Case::noSpeechDetected, "No speech detected in audio", {}};
}

}  // namespace tessaro
