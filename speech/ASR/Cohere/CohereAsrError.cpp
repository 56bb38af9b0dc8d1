/*
 * Builds each error case with its fixed description prefix. For example, decodingFailed("no
 * logits") gets the description "Decoding failed: no logits", while detail() keeps only "no
 * logits".
 */
#include "speech/ASR/Cohere/CohereAsrError.h"

namespace tessaro {

CohereAsrError CohereAsrError::modelNotFound(std::string detail) {
    return {Case::modelNotFound, "Model not found: ", std::move(detail)};
}

CohereAsrError CohereAsrError::encodingFailed(std::string detail) {
    return {Case::encodingFailed, "Encoding failed: ", std::move(detail)};
}

CohereAsrError CohereAsrError::decodingFailed(std::string detail) {
    return {Case::decodingFailed, "Decoding failed: ", std::move(detail)};
}

CohereAsrError CohereAsrError::invalidInput(std::string detail) {
    return {Case::invalidInput, "Invalid input: ", std::move(detail)};
}

CohereAsrError CohereAsrError::generationFailed(std::string detail) {
    return {Case::generationFailed, "Generation failed: ", std::move(detail)};
}

}  // namespace tessaro
