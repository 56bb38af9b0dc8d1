/*
 * Builds ARPAError values whose message and stored path both name the file.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"

namespace tessaro {

ARPAError ARPAError::cannotOpen(std::string path) {
    std::string description = "Cannot open ARPA file: " + path;
    // path is moved only after description has copied it.
    return {Case::cannotOpen, std::move(description), std::move(path)};
}

ARPAError ARPAError::notRegularFile(std::string path, const std::string& kind) {
    std::string description = "Cannot open ARPA file: " + path + " is " + kind + ", not a regular file";
    return {Case::notRegularFile, std::move(description), std::move(path)};
}

}  // namespace tessaro
