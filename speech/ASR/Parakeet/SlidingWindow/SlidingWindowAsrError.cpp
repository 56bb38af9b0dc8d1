/*
 * Builds each error case with its message and the one extra field that case carries: the source,
 * the wrapped exception or the configuration detail.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

#include <utility>

namespace tessaro {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    SlidingWindowAsrError error(Case::streamAlreadyExists,
                                "A stream already exists for source: " + std::string(audioSourceName(source)));
    error.source_ = source;
    return error;
}

// The message is the prefix followed by describeError of the wrapped exception. The pointer is
// kept so that underlying() can hand it on or rethrow it.
SlidingWindowAsrError SlidingWindowAsrError::wrapping(Case kind, const char* prefix, std::exception_ptr underlying) {
    SlidingWindowAsrError error(kind, prefix + describeError(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    return wrapping(Case::audioBufferProcessingFailed, "Audio buffer processing failed: ", std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    return wrapping(Case::audioConversionFailed, "Audio conversion failed: ", std::move(underlying));
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    return wrapping(Case::modelProcessingFailed, "Model processing failed: ", std::move(underlying));
}

// detail() keeps the bare text while the description carries the prefix: a detail of "x" gives the
// description "Invalid configuration: x".
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string detail) {
    SlidingWindowAsrError error(Case::invalidConfiguration, "Invalid configuration: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

// Carries no extra field, so source, underlying and detail stay empty.
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Case::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace tessaro
