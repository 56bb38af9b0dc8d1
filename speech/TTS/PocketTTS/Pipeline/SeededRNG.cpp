/*
 * Seeds the xoshiro256** state from SplitMix64, advances it one output at a time, and derives
 * unbiased bounded integers and unit-interval floats from those outputs.
 */
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <cassert>

namespace tessaro {

SeededRNG::SeededRNG(uint64_t seed) {
    // The inputs seed + k x gamma for k = 1..4 are distinct, and the mixing is a bijection, so at
    // most one state word can be zero. The state is therefore never all zero, even for seed 0.
    for (uint64_t k = 1; k <= state.size(); ++k) {
        uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state[k - 1] = z ^ (z >> 31);
    }
}

// Only the counts 7 and 45 are used here, so the shift by 64 - count never reaches 64.
uint64_t SeededRNG::rotl(uint64_t value, int count) { return (value << count) | (value >> (64 - count)); }

uint64_t SeededRNG::next() {
    auto& s = state;
    // The output is taken from s[1] before the state is updated.
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

uint32_t SeededRNG::nextBelow(uint32_t bound) {
    assert(bound > 0);
    // Takes the low 32 bits of one output times bound; the product's high word lies in [0, bound).
    uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(next())) * bound;
    if (static_cast<uint32_t>(product) < bound) {
        // A retry is possible only when the low word is below bound, and it happens only when the
        // low word is below this threshold.
        const uint32_t threshold = static_cast<uint32_t>(-bound) % bound;  // (2^32 - bound) mod bound
        while (static_cast<uint32_t>(product) < threshold) {
            product = static_cast<uint64_t>(static_cast<uint32_t>(next())) * bound;
        }
    }
    return static_cast<uint32_t>(product >> 32);
}

float SeededRNG::nextUnitFloat() {
    constexpr uint32_t steps = 1u << 24;
    // A bound of 2^24 + 1 gives k in 0..2^24; both k and 2^24 are exact in float, so 1.0 comes out
    // exactly.
    return static_cast<float>(nextBelow(steps + 1)) * (1.0f / static_cast<float>(steps));
}

}  // namespace tessaro
