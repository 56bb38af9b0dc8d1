/*
 * Builds the three VAD errors from their case and a fixed description; only modelProcessingFailed
 * appends its detail to the description and also keeps it.
 */
#include "speech/VAD/VadError.h"

namespace tessaro {

VadError VadError::modelProcessingFailed(std::string detail) {
    std::string description = "Model processing failed: " + detail;
    return {Case::modelProcessingFailed, std::move(description), std::move(detail)};
}

VadError VadError::notInitialized() { return {Case::notInitialized, "VAD system not initialized"}; }

VadError VadError::modelLoadingFailed() { return {Case::modelLoadingFailed, "Failed to load VAD model"}; }

}  // namespace tessaro
