#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerWeights.h"

namespace tessaro {

// The one-layer causal transformer over a frame's codebook positions, in single precision. A
// sequence of n positions is n x localDim floats, position-major. Immutable; any thread may use it.
class MagpieLocalTransformer {
public:
    // Throws MagpieError::inferenceFailed when the weights' sizes do not fit together.
    explicit MagpieLocalTransformer(MagpieLocalTransformerWeights weights);

    const MagpieLocalTransformerWeights& weights() const noexcept { return weights_; }

    // inProjWeight * hidden + inProjBias: localDim values from dModel. Throws
    // MagpieError::inferenceFailed for a hidden state of another size.
    std::vector<float> projectInput(std::span<const float> hidden) const;
    // The layer's output at each of the first `length` positions (length x localDim). Throws
    // MagpieError::inferenceFailed when length exceeds maxPositions or the sequence is shorter.
    std::vector<float> forward(std::span<const float> sequence, int length) const;
    // outProjWeights[codebook] * lastHidden + outProjBiases[codebook]: numCodesPerCodebook
    // logits. Throws MagpieError::inferenceFailed for another size or codebook.
    std::vector<float> codebookLogits(std::span<const float> lastHidden, int codebook) const;

private:
    // Per position: (x - mean) * (1 / sqrt(variance + 1e-5)) * weight, population variance, no bias.
    static void layerNorm(const float* x, size_t length, size_t width, const std::vector<float>& weight, float* out);
    // The tanh form of GELU, in place.
    static void applyGeluTanh(std::vector<float>& values);

    MagpieLocalTransformerWeights weights_;
};

}  // namespace tessaro
