/*
 * Factory functions pair each error case with its message. Only processingFailed carries a detail,
 * which is both appended to the description and kept on its own.
 */
#include "speech/Diarizer/DiarizerError.h"

namespace tessaro {

DiarizerError DiarizerError::processingFailed(std::string detail) {
    // For a detail of "x", the message is "Processing failed: x" and detail() returns "x".
    return {Case::processingFailed, "Processing failed: " + detail, detail};
}
// Every other factory leaves the detail empty through the constructor's default argument.
DiarizerError DiarizerError::notInitialized() {
    return {Case::notInitialized, "Diarization system not initialized. Call initialize() first."};
}
DiarizerError DiarizerError::modelDownloadFailed() {
    return {Case::modelDownloadFailed, "Failed to download required models."};
}
DiarizerError DiarizerError::modelCompilationFailed() {
    return {Case::modelCompilationFailed, "Failed to compile CoreML models."};
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
    return {Case::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
}
DiarizerError DiarizerError::invalidAudioData() { return {Case::invalidAudioData, "Invalid audio data provided."}; }
DiarizerError DiarizerError::memoryAllocationFailed() {
    return {Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."};
}
DiarizerError DiarizerError::invalidArrayBounds() {
    return {Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view."};
}

}  // namespace tessaro
