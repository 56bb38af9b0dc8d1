#pragma once

#include <vector>

#include "speech/TTS/Magpie/MagpieConstants.h"

namespace tessaro {

// The parameters of the per-frame local transformer. Every matrix is row-major, stored as
// [outputs x inputs] and applied as y = W x (+ b). The local sizes are fixed; dModel and the
// codebook sizes follow the model configuration.
struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;                 // localDim x dModel
    std::vector<float> inProjBias;                   // localDim
    std::vector<float> posEmbedding;                 // maxPositions x localDim
    std::vector<float> norm1Weight;                  // localDim
    std::vector<float> norm2Weight;                  // localDim
    std::vector<float> saQkvWeight;                  // 3 localDim x localDim: query, key, value rows stacked
    std::vector<float> saOWeight;                    // localDim x localDim
    std::vector<float> ffnConv1Weight;               // ffnDim x localDim
    std::vector<float> ffnConv2Weight;               // localDim x ffnDim
    std::vector<std::vector<float>> outProjWeights;  // per codebook: numCodesPerCodebook x localDim
    std::vector<std::vector<float>> outProjBiases;   // per codebook: numCodesPerCodebook
    int localDim = MagpieConstants::localTransformerDim;
    int dModel = MagpieConstants::dModel;
    int ffnDim = MagpieConstants::localTransformerFfnDim;
    int maxPositions = MagpieConstants::localTransformerMaxPositions;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
};

}  // namespace tessaro
