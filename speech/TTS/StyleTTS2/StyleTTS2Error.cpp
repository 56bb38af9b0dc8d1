/*
 * Factories for each StyleTTS2Error case; the constructor is private, so they are the only way to
 * make one. Each factory builds the what() text from its arguments, then stores those same
 * arguments in the fields that the case's accessors return. Callers can therefore branch on kind()
 * and read the parts without parsing the message. Fields a case does not set keep their empty or
 * zero defaults.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

namespace tessaro {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    StyleTTS2Error error(Case::modelFileNotFound, "StyleTTS2 model file not found: " + name);
    // The description is built from name before name is moved into text_; moving first would drop
    // the name from the message.
    error.text_ = std::move(name);
    return error;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error error(Case::corruptedModel,
                         "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")");
    error.text_ = std::move(name);
    error.underlying_ = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string message) {
    StyleTTS2Error error(Case::downloadFailed, "StyleTTS2 download failed: " + message);
    error.text_ = std::move(message);
    return error;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string message) {
    StyleTTS2Error error(Case::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + message);
    error.text_ = std::move(message);
    return error;
}

StyleTTS2Error StyleTTS2Error::textTooLong(int tokenCount, int maxLength) {
    StyleTTS2Error error(Case::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                                " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) + ".");
    // textTooLong(300, 256) reads "Text produced 300 tokens; StyleTTS2 max bucket holds 256." and
    // keeps both numbers.
    error.tokenCount_ = tokenCount;
    error.maxLength_ = maxLength;
    return error;
}

// The maximum in the message comes from the last bucket size (256), not from an argument, so
// maxLength() stays 0 for this case.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int tokenCount) {
    StyleTTS2Error error(Case::noBucketAvailable,
                         "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) + " tokens (max bucket = " +
                             std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ").");
    error.tokenCount_ = tokenCount;
    return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string message) {
    StyleTTS2Error error(Case::phonemizationFailed, "StyleTTS2 phonemization failed: " + message);
    error.text_ = std::move(message);
    return error;
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error error(Case::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying);
    // For this case text() is the stage name, such as the one quoted in the message, not a file
    // name.
    error.text_ = std::move(stage);
    error.underlying_ = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error error(Case::invalidTensorShape,
                         "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    error.text_ = std::move(stage);
    error.expected_ = std::move(expected);
    error.got_ = std::move(got);
    return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // Only the kind and description are set; every accessor but kind() returns empty or zero.
    return {Case::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace tessaro
