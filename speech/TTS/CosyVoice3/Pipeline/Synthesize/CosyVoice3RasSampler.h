#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessaro {

// Picks each speech token from the language model's logits: nucleus sampling capped at topK
// candidates, with a repetition rule: a pick already frequent in the recent window is dropped and
// a token is drawn from the whole distribution without it. All randomness comes from a private
// SplitMix64 generator, so a seed and the same logits give the same tokens on every run.
// One owner; not shared between threads.
class CosyVoice3RasSampler {
public:
    // A seed of 0 stands for 0xDEADBEEF.
    CosyVoice3RasSampler(float topP, int64_t topK, int64_t winSize, float tauR, int64_t vocabSize, uint64_t seed);

    float topP() const { return topP_; }
    int64_t topK() const { return topK_; }
    int64_t winSize() const { return winSize_; }
    float tauR() const { return tauR_; }
    int64_t vocabSize() const { return vocabSize_; }

    // Tokens the next calls return in order, without advancing the generator.
    void seedTokens(std::vector<int32_t> tokens);

    // logits must hold vocabSize values; decodedSoFar is oldest first.
    int32_t sample(std::span<const float> logits, std::span<const int32_t> decodedSoFar);

    // SplitMix64; public so tests can check the draws.
    struct SeedableRng {
        explicit SeedableRng(uint64_t seed) : state(seed == 0 ? 0xDEADBEEFull : seed) {}
        uint64_t next();
        // (next() >> 40) x 2^-24: in [0, 1), never 1.
        float nextFloat();
        uint64_t state;
    };

private:
    int32_t nucleus(const std::vector<float>& probs);
    int32_t multinomial(const std::vector<float>& probs);

    float topP_;
    int64_t topK_;
    int64_t winSize_;
    float tauR_;
    int64_t vocabSize_;
    SeedableRng rng_;
    std::vector<int32_t> seedQueue_;
    size_t seedIdx_ = 0;
    // Reused per call (the sort of the whole distribution dominates the cost).
    std::vector<int32_t> order_;
    std::vector<float> candidateProbs_;
    std::vector<int32_t> candidateIds_;
};

}  // namespace tessaro
