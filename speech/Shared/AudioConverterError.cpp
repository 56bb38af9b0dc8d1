/*
 * Builds each AudioConverterError case with its fixed message. conversionFailed and
 * sampleBufferCopyFailed set their payload after construction, because the private constructor
 * takes only the case and the text.
 */
#include "speech/Shared/AudioConverterError.h"

namespace tessaro {

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    // Without an underlying error the message ends in "Unknown error", and underlying() stays
    // null.
    AudioConverterError error(Case::conversionFailed,
                              "Audio conversion failed: " + (underlying ? describeError(underlying) : "Unknown error"));
    error.underlying_ = std::move(underlying);
    return error;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    AudioConverterError error(Case::sampleBufferCopyFailed,
                              "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
    // The status appears in the message and is also kept as status() for callers that branch on
    // it.
    error.status_ = status;
    return error;
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Case::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Case::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Case::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Case::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace tessaro
