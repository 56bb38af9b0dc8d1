#pragma once

#include <array>
#include <cstdint>

namespace tessaro {

// A small deterministic generator, so that a seed reproduces the same audio: xoshiro256** whose
// state is the first four SplitMix64 outputs from the seed. A plain value; copies advance apart.
struct SeededRNG {
    // Every seed, 0 included, is used as it is.
    explicit SeededRNG(uint64_t seed);

    // The next xoshiro256** output.
    uint64_t next();
    // Uniform in [0, bound) for bound > 0, without bias (multiply, and reject the few low products
    // that would favour some values).
    uint32_t nextBelow(uint32_t bound);
    // Uniform on the 2^24 + 1 values k / 2^24 of [0, 1], both ends included.
    float nextUnitFloat();

    std::array<uint64_t, 4> state{};  // s0, s1, s2, s3

private:
    static uint64_t rotl(uint64_t value, int count);
};

}  // namespace tessaro
