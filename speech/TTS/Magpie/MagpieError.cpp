/*
 * Builds each MagpieError case from its arguments. Every factory composes the readable message
 * that goes to the Error base and stores the raw arguments beside it: texts first, then the
 * numbers. Callers can branch on kind() and read the parts without parsing the message.
 */
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

MagpieError MagpieError::modelFileNotFound(std::string name) {
    return {Case::modelFileNotFound, "Magpie model file not found: " + name, name};
}

// The underlying error appears twice: in parentheses in the message and as secondText. For
// example, corruptedModel("x", "bad header") reads "Magpie model appears corrupted: x (bad
// header)".
MagpieError MagpieError::corruptedModel(std::string name, std::string underlying) {
    return {Case::corruptedModel, "Magpie model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}

MagpieError MagpieError::downloadFailed(std::string detail) {
    return {Case::downloadFailed, "Magpie download failed: " + detail, detail};
}

MagpieError MagpieError::invalidConstants(std::string detail) {
    return {Case::invalidConstants, "Magpie constants invalid: " + detail, detail};
}

MagpieError MagpieError::unsupportedLanguage(std::string code) {
    return {Case::unsupportedLanguage, "Magpie does not support language code: " + code, code};
}

MagpieError MagpieError::tokenizerDataMissing(std::string language, std::string file) {
    return {Case::tokenizerDataMissing, "Tokenizer data missing for " + language + ": " + file, language, file};
}

// Both integers go to the number slots and the texts stay empty. For example, textTooLong(300,
// 256) reads "Text produced 300 tokens; Magpie accepts at most 256." with number 300 and limit
// 256.
MagpieError MagpieError::textTooLong(int64_t tokenCount, int64_t maxLength) {
    return {Case::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; Magpie accepts at most " +
                std::to_string(maxLength) + ".",
            {},
            {},
            tokenCount,
            maxLength};
}

MagpieError MagpieError::invalidNpyFile(std::string path, std::string reason) {
    return {Case::invalidNpyFile, "Invalid .npy file at " + path + ": " + reason, path, reason};
}

MagpieError MagpieError::inferenceFailed(std::string stage, std::string underlying) {
    return {Case::inferenceFailed, "Magpie " + stage + " inference failed: " + underlying, stage, underlying};
}

MagpieError MagpieError::invalidSpeakerIndex(int64_t index) {
    // The bound is the number of shipped speakers, fixed whatever the configuration says.
    return {Case::invalidSpeakerIndex,
            "Invalid Magpie speaker index " + std::to_string(index) + " (valid range: 0..<5).",
            {},
            {},
            index};
}

// The only case with no payload: both texts stay empty, and number and limit stay 0.
MagpieError MagpieError::notInitialized() {
    return {Case::notInitialized, "Magpie TTS manager has not been initialized. Call initialize() first."};
}

}  // namespace tessaro
