/*
 * Factories for each Qwen3AsrError case. The description is a fixed prefix plus the detail, and
 * the detail is also kept apart so callers can read it without the prefix.
 */
#include "speech/ASR/Qwen3/Qwen3AsrError.h"

namespace tessaro {

Qwen3AsrError Qwen3AsrError::modelNotFound(std::string detail) {
    return {Case::modelNotFound, "Qwen3-ASR model not found: " + detail, detail};
}

Qwen3AsrError Qwen3AsrError::encoderFailed(std::string detail) {
    return {Case::encoderFailed, "Audio encoder failed: " + detail, detail};
}

Qwen3AsrError Qwen3AsrError::decoderFailed(std::string detail) {
    return {Case::decoderFailed, "Decoder failed: " + detail, detail};
}

Qwen3AsrError Qwen3AsrError::generationFailed(std::string detail) {
    return {Case::generationFailed, "Generation failed: " + detail, detail};
}

// No detail here, so detail() is empty.
Qwen3AsrError Qwen3AsrError::invalidVocabulary() { return {Case::invalidVocabulary, "Invalid vocabulary file", ""}; }

}  // namespace tessaro
