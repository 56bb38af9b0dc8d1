#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "speech/TTS/Magpie/Shared/MagpieMT19937.h"

namespace tessaro {

// Draws the codes of one frame from a decoder hidden state: the local transformer's logits per
// codebook, optional classifier-free guidance, the forbidden codes masked, top-k and temperature,
// then a seeded NumPy-style draw. Immutable; the generator passed in is the only thing changed.
class MagpieLocalSampler {
public:
    using EmbeddingTables = std::vector<std::vector<float>>;

    // audioEmbeddings: one numCodesPerCodebook x dModel table per codebook (row i embeds code i),
    // shared with whoever else reads them. Throws MagpieError::inferenceFailed when there are
    // fewer tables than codebooks or a table has another size.
    MagpieLocalSampler(MagpieLocalTransformer localTransformer, std::shared_ptr<const EmbeddingTables> audioEmbeddings);

    const MagpieLocalTransformer& localTransformer() const noexcept { return lt_; }

    // The numCodebooks codes of one frame, codebook 0 first. Guidance runs only with an
    // unconditional state and options.cfgScale other than exactly 1.0. forbidEos also forbids the
    // end-of-speech code. Each codebook whose logits can be normalised consumes two outputs of
    // the generator. Throws MagpieError::inferenceFailed for a hidden state of the wrong size.
    std::vector<int32_t> sample(std::span<const float> decoderHidden,
                                std::optional<std::span<const float>> uncondDecoderHidden, bool forbidEos,
                                const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

    // One code from the logits: top-k on the raw logits (1 <= k < count; ties at the threshold kept
    // lowest index first), division by the temperature (at least 1e-8), softmax and a draw. When the
    // softmax cannot be normalised, the index of the largest logit passed in, without a draw.
    static int64_t sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng);
    // The k-th largest value counting duplicates; 1 <= k <= values.size().
    static float topKThreshold(std::span<const float> values, size_t k);

private:
    MagpieLocalTransformer lt_;
    std::shared_ptr<const EmbeddingTables> audioEmbeddings_;
};

}  // namespace tessaro
