/*
 * Builds a TTSError for each case: every factory pairs its Case with a readable message around the
 * detail, and keeps the bare detail as the third field.
 */
#include "speech/TTS/Kokoro/TTSError.h"

namespace tessaro {

TTSError TTSError::downloadFailed(std::string detail) {
    return {Case::downloadFailed, "Download failed: " + detail, detail};
}

TTSError TTSError::corruptedModel(std::string detail) {
    return {Case::corruptedModel, "Model " + detail + " is corrupted", detail};
}

TTSError TTSError::modelNotFound(std::string detail) {
    return {Case::modelNotFound, "Model " + detail + " not found", detail};
}

TTSError TTSError::processingFailed(std::string detail) {
    return {Case::processingFailed, "Processing failed: " + detail, detail};
}

}  // namespace tessaro
