#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Failures of audio conversion. Errors of opening or reading a file are not wrapped: they pass
// through as the platform's own.
class AudioConverterError : public Error {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // The converter's error, when there is one.
    static AudioConverterError conversionFailed(std::exception_ptr underlying);
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Case kind() const noexcept { return kind_; }
    // The payload of conversionFailed (may be null) and of sampleBufferCopyFailed.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    int32_t status() const noexcept { return status_; }

private:
    AudioConverterError(Case kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Case kind_;
    std::exception_ptr underlying_;
    int32_t status_ = 0;
};

}  // namespace tessaro
