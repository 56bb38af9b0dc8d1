#pragma once

#include <cstdint>
#include <vector>

#include "speech/TTS/Magpie/MagpieConstants.h"

namespace tessaro {

// The model geometry, read from "constants.json"; every field defaults to the built-in value.
struct MagpieModelConfig {
    int dModel = MagpieConstants::dModel;
    int numDecoderLayers = MagpieConstants::numDecoderLayers;
    int numHeads = MagpieConstants::numHeads;
    int headDim = MagpieConstants::headDim;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    int maxCacheLength = MagpieConstants::maxCacheLength;
    int maxTextLength = MagpieConstants::maxTextLength;
    int32_t audioBosId = MagpieConstants::audioBosId;
    int32_t audioEosId = MagpieConstants::audioEosId;
    int speakerContextLength = MagpieConstants::speakerContextLength;

    bool operator==(const MagpieModelConfig&) const = default;
};

// The CPU-side numbers of the repository's "constants" folder.
struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // Exactly five, entry i from speaker_i.npy: speakerContextLength x dModel, row-major.
    std::vector<std::vector<float>> speakerEmbeddings;
    // numCodebooks tables, entry c from audio_embedding_c.npy: numCodesPerCodebook x dModel,
    // row-major (row = code id).
    std::vector<std::vector<float>> audioEmbeddings;
    // The text end-of-sequence id; 0 when the metadata gives none.
    int32_t textEosId = 0;
};

}  // namespace tessaro
