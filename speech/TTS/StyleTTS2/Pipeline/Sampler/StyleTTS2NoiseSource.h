#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// Seeded Gaussian noise for the style sampler: SplitMix64 feeding the cosine half of Box-Muller,
// two outputs per value, so a seed always gives the same noise.
struct StyleTTS2NoiseSource {
    // Seed 0 would start SplitMix64 at 0; it stands for 0xDEADBEEFCAFEBABE.
    explicit StyleTTS2NoiseSource(uint64_t seed);

    float nextGaussian();
    // count values exactly as count calls of nextGaussian(). Throws std::invalid_argument for a
    // negative count.
    std::vector<float> nextGaussianArray(int64_t count);

    uint64_t state;

private:
    uint64_t nextOutput();
    double nextUniform();
};

}  // namespace tessaro
