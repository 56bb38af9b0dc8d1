#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessaro {

// The 32-bit Mersenne Twister with NumPy's legacy conventions (seeding, uniform doubles, weighted
// choice), so a seeded stream draws what NumPy's RandomState draws from the same seed. Not
// thread-safe: one user at a time.
class MagpieMT19937 {
public:
    using result_type = uint64_t;

    explicit MagpieMT19937(uint32_t seed);

    uint32_t genrandInt32();
    // Two outputs: the first as the low 32 bits, the second as the high 32 bits.
    uint64_t next();
    // NumPy's random_sample: 53 bits from two outputs, in [0, 1).
    double uniformDouble();
    // An index drawn with the weights (negative and NaN weights count as 0; no need to sum to 1);
    // the last index, without a draw, when no weight is positive. Two outputs otherwise. Throws
    // MagpieError::inferenceFailed for no weights.
    int64_t numpyChoice(std::span<const double> probs);

    // With next(), a uniform random bit generator of the standard library.
    uint64_t operator()() { return next(); }
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return UINT64_MAX; }

private:
    void regenerate();

    std::array<uint32_t, 624> mt_{};
    size_t mti_ = 624;
};

// The generator of the code sampler, made afresh for the frames of each text chunk.
class MagpieSamplerRng {
public:
    // The low 32 bits of the seed (the high bits are dropped); no seed takes 32 bits from the
    // system's secure random source.
    explicit MagpieSamplerRng(std::optional<uint64_t> seed);

    // As MagpieMT19937::numpyChoice, with the running sum kept in single precision; no weights
    // give -1 without a draw.
    int64_t numpyChoice(std::span<const float> probs);

    MagpieMT19937& mt() { return mt_; }

private:
    MagpieMT19937 mt_;
};

}  // namespace tessaro
