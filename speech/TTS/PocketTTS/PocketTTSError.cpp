/*
 * Each factory sets its case, wraps the detail in a fixed description and also keeps the bare
 * detail, e.g. modelNotFound("x") describes "Model x not found".
 */
#include "speech/TTS/PocketTTS/PocketTTSError.h"

namespace tessaro {

PocketTTSError PocketTTSError::downloadFailed(std::string detail) {
    return {Case::downloadFailed, "Download failed: " + detail, detail};
}

PocketTTSError PocketTTSError::corruptedModel(std::string detail) {
    return {Case::corruptedModel, "Model " + detail + " is corrupted", detail};
}

PocketTTSError PocketTTSError::modelNotFound(std::string detail) {
    return {Case::modelNotFound, "Model " + detail + " not found", detail};
}

PocketTTSError PocketTTSError::processingFailed(std::string detail) {
    return {Case::processingFailed, "Processing failed: " + detail, detail};
}

}  // namespace tessaro
