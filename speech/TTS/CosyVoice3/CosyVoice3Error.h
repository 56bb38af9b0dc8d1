#pragma once

#include <cstdint>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// The one error of the CosyVoice3 engine. Each case has a fixed description around its payload.
class CosyVoice3Error : public Error {
public:
    enum class Case {
        modelFileNotFound,
        invalidFixture,
        invalidSafetensors,
        prefillTooLong,
        sequenceTooLong,
        predictionFailed,
        embeddingTableMissing,
        invalidShape,
        notInitialized,
    };

    static CosyVoice3Error modelFileNotFound(std::string paths);     // "CosyVoice3 model file not found at: <paths>"
    static CosyVoice3Error invalidFixture(std::string detail);       // "Invalid CosyVoice3 fixture: <detail>"
    static CosyVoice3Error invalidSafetensors(std::string detail);   // "Invalid safetensors file: <detail>"
    static CosyVoice3Error prefillTooLong(int64_t length);           // "... <length> exceeds max 256"
    static CosyVoice3Error sequenceTooLong(int64_t length);          // "... <length> exceeds max 768"
    static CosyVoice3Error predictionFailed(std::string stage);      // "... at stage: <stage>"
    static CosyVoice3Error embeddingTableMissing(std::string name);  // "... table missing: <name>"
    static CosyVoice3Error invalidShape(std::string detail);         // "CosyVoice3 shape mismatch: <detail>"
    static CosyVoice3Error notInitialized();

    Case kind() const noexcept { return kind_; }
    // The text payload (empty for the numeric cases and notInitialized).
    const std::string& detail() const noexcept { return detail_; }
    // The numeric payload of prefillTooLong and sequenceTooLong (0 otherwise).
    int64_t length() const noexcept { return length_; }

private:
    CosyVoice3Error(Case kind, std::string description, std::string detail, int64_t length = 0)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)), length_(length) {}

    Case kind_;
    std::string detail_;
    int64_t length_;
};

}  // namespace tessaro
