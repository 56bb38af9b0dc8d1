/*
 * Each factory builds the message from a fixed prefix and its arguments. It then stores those
 * arguments in the fields its case uses, namely detail_, url_, count_, cap_ or underlying_, and
 * leaves the others unset.
 */
#include "speech/TTS/KokoroAne/KokoroAneError.h"

#include "speech/TTS/KokoroAne/KokoroAneConstants.h"

namespace tessaro {

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    // The name appears in the message and is also kept alone in detail_.
    KokoroAneError error(Case::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.");
    error.detail_ = std::move(name);
    return error;
}

KokoroAneError KokoroAneError::downloadFailed(std::string detail) {
    KokoroAneError error(Case::downloadFailed, "KokoroAne download failed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

// Only the path is kept. The message adds the fixed file name.
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
    KokoroAneError error(Case::vocabMissing, "KokoroAne vocab.json not found at " + url.string() + ".");
    error.url_ = url;
    return error;
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string detail) {
    KokoroAneError error(Case::vocabParseFailed, "KokoroAne vocab.json at " + url.string() + " is malformed: " + detail);
    error.url_ = url;
    error.detail_ = std::move(detail);
    return error;
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
    KokoroAneError error(Case::voicePackMissing, "KokoroAne voice pack not found at " + url.string() + ".");
    error.url_ = url;
    return error;
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string detail) {
    KokoroAneError error(Case::invalidVoicePack, "KokoroAne voice pack is invalid: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

// The limit in the message comes from KokoroAneConstants::maxPhonemeLength.
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t count) {
    KokoroAneError error(Case::phonemeSequenceTooLong,
                         "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max " +
                             std::to_string(KokoroAneConstants::maxPhonemeLength) + ").");
    error.count_ = count;
    return error;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string detail) {
    KokoroAneError error(Case::inputProcessingFailed, "KokoroAne input processing failed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

// count_ holds the frames produced and cap_ holds the limit.
KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    KokoroAneError error(Case::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                                            " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                            ". Chunk the input.");
    error.count_ = have;
    error.cap_ = cap;
    return error;
}

// The message is built before underlying is moved, so describeError still reads it. detail_ holds
// the stage name, and the cause is kept so it can be inspected or rethrown.
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    KokoroAneError error(Case::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + describeError(underlying));
    error.detail_ = std::move(stage);
    error.underlying_ = std::move(underlying);
    return error;
}

// The expected and actual shapes appear only in the message. detail_ keeps just the stage.
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    KokoroAneError error(Case::unexpectedOutputShape, "KokoroAne stage '" + stage +
                                                          "' returned unexpected shape (expected " + expected +
                                                          ", got " + got + ").");
    error.detail_ = std::move(stage);
    return error;
}

// The detail is kept both in the message and in detail_.
KokoroAneError KokoroAneError::audioConversionFailed(std::string detail) {
    KokoroAneError error(Case::audioConversionFailed, "KokoroAne audio conversion failed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

}  // namespace tessaro
