/*
 * Builds each SortformerError case through a named factory. The cases that carry a detail keep it
 * as given, for detail(), and also behind a fixed prefix in the description handed to Error.
 * notInitialized and invalidAudioData carry a fixed message and an empty detail.
 */
#include "speech/Diarizer/Sortformer/SortformerError.h"

namespace tessaro {

SortformerError SortformerError::modelLoadFailed(std::string detail) {
    return {Case::modelLoadFailed, "Failed to load Sortformer model: " + detail, detail};
}

SortformerError SortformerError::preprocessorFailed(std::string detail) {
    return {Case::preprocessorFailed, "Preprocessor failed: " + detail, detail};
}

SortformerError SortformerError::inferenceFailed(std::string detail) {
    return {Case::inferenceFailed, "Inference failed: " + detail, detail};
}

SortformerError SortformerError::invalidState(std::string detail) {
    return {Case::invalidState, "Invalid state: " + detail, detail};
}

SortformerError SortformerError::configurationError(std::string detail) {
    return {Case::configurationError, "Configuration error: " + detail, detail};
}

SortformerError SortformerError::insufficientChunkLength(std::string detail) {
    return {Case::insufficientChunkLength, "Insufficient chunk length: " + detail, detail};
}

SortformerError SortformerError::insufficientPredsLength(std::string detail) {
    return {Case::insufficientPredsLength, "Insufficient preds length: " + detail, detail};
}

// No detail is passed here, so the constructor's default argument leaves detail() empty for this
// case and for invalidAudioData below.
SortformerError SortformerError::notInitialized() {
    return {Case::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
}

SortformerError SortformerError::invalidAudioData() { return {Case::invalidAudioData, "Invalid audio data provided."}; }

}  // namespace tessaro
