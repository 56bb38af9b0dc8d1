/*
 * A decoder error with a single case, a missing model output, that keeps the case and the output's
 * name beside Error's description; the private constructor leaves missingOutput as the only way to
 * make one.
 */
#pragma once

#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

class RnntDecoderError : public Error {
public:
    enum class Case { missingOutput };

    // "RNNT decoder missing expected output: <name>"
    static RnntDecoderError missingOutput(std::string name);

    Case kind() const noexcept { return kind_; }
    const std::string& outputName() const noexcept { return outputName_; }

private:
    RnntDecoderError(Case kind, std::string outputName, std::string description)
        : Error(std::move(description)), kind_(kind), outputName_(std::move(outputName)) {}

    Case kind_;
    std::string outputName_;
};

}  // namespace tessaro
