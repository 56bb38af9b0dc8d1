/*
 * Builds the single missingOutput error, keeping the output name beside a message that quotes it.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"

namespace tessaro {

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    std::string description = "RNNT decoder missing expected output: " + name;
    return RnntDecoderError(Case::missingOutput, std::move(name), std::move(description));
}

}  // namespace tessaro
