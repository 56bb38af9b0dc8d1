/*
 * Each factory fills the private constructor with its case, a fixed message that wraps the
 * payload, and either the text detail or the numeric length.
 */
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

CosyVoice3Error CosyVoice3Error::modelFileNotFound(std::string paths) {
    // The path list is kept both in the message and as detail().
    return {Case::modelFileNotFound, "CosyVoice3 model file not found at: " + paths, paths};
}

CosyVoice3Error CosyVoice3Error::invalidFixture(std::string detail) {
    return {Case::invalidFixture, "Invalid CosyVoice3 fixture: " + detail, detail};
}

CosyVoice3Error CosyVoice3Error::invalidSafetensors(std::string detail) {
    return {Case::invalidSafetensors, "Invalid safetensors file: " + detail, detail};
}

// The limits in the two numeric texts are fixed, whichever check raised the error.
CosyVoice3Error CosyVoice3Error::prefillTooLong(int64_t length) {
    // prefillTooLong(300) gives "Prefill sequence length 300 exceeds max 256", with length() 300
    // and an empty detail().
    return {Case::prefillTooLong, "Prefill sequence length " + std::to_string(length) + " exceeds max 256", "", length};
}

CosyVoice3Error CosyVoice3Error::sequenceTooLong(int64_t length) {
    return {Case::sequenceTooLong, "KV cache length " + std::to_string(length) + " exceeds max 768", "", length};
}

CosyVoice3Error CosyVoice3Error::predictionFailed(std::string stage) {
    // The stage text is both appended to the message and kept as detail().
    return {Case::predictionFailed, "CosyVoice3 prediction failed at stage: " + stage, stage};
}

CosyVoice3Error CosyVoice3Error::embeddingTableMissing(std::string name) {
    return {Case::embeddingTableMissing, "CosyVoice3 embedding table missing: " + name, name};
}

CosyVoice3Error CosyVoice3Error::invalidShape(std::string detail) {
    return {Case::invalidShape, "CosyVoice3 shape mismatch: " + detail, detail};
}

CosyVoice3Error CosyVoice3Error::notInitialized() {
    // Carries no payload: detail() is empty and length() is 0.
    return {Case::notInitialized, "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.", ""};
}

}  // namespace tessaro
