/*
 * Builds the processing-failed errors raised while making a sample source. The allocation message
 * lowers only the ASCII letters A to Z in its label, so "Input" becomes "input" and every other
 * byte passes unchanged.
 */
#include "speech/Shared/AudioSourceError.h"

#include <algorithm>

namespace tessaro {

AudioSourceError AudioSourceError::processingFailed(std::string message) {
    return AudioSourceError(std::move(message));
}

AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& label, uint64_t requestedFrames) {
    std::string lower = label;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

}  // namespace tessaro
