/*
 * Builds the indexed file names inside the repository folder from a fixed prefix, the decimal
 * index and a suffix.
 */
#include "speech/TTS/Magpie/MagpieConstants.h"

namespace tessaro {

// The index is not checked; for example, 3 gives "speaker_3.npy" and -1 gives "speaker_-1.npy".
std::string MagpieConstants::Files::speakerEmbedding(int index) { return "speaker_" + std::to_string(index) + ".npy"; }

std::string MagpieConstants::Files::audioEmbedding(int codebook) {
    return "audio_embedding_" + std::to_string(codebook) + ".npy";
}

std::string MagpieConstants::Files::LocalTransformer::outProjWeight(int codebook) {
    return "out_proj_" + std::to_string(codebook) + "_weight.npy";
}

std::string MagpieConstants::Files::LocalTransformer::outProjBias(int codebook) {
    return "out_proj_" + std::to_string(codebook) + "_bias.npy";
}

}  // namespace tessaro
