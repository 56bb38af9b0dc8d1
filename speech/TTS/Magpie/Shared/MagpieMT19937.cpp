/*
 * Draws pseudo-random numbers with the 32-bit Mersenne Twister and turns them into uniform doubles
 * and weighted index choices in the manner of NumPy's legacy generator. The constructor fills the
 * 624-word state from one seed. genrandInt32 regenerates the whole state each time its words are
 * used up, then tempers each word it hands out; uniformDouble and both numpyChoice overloads draw
 * through it. MagpieSamplerRng wraps one generator and runs the float-weight choice over it.
 */
#include "speech/TTS/Magpie/Shared/MagpieMT19937.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/system/SecureRandom.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace {

constexpr size_t mtStateWords = 624;
constexpr size_t mtShiftWords = 397;
constexpr uint32_t mtMatrixA = 0x9908B0DFu;
constexpr uint32_t mtUpperMask = 0x80000000u;
constexpr uint32_t mtLowerMask = 0x7FFFFFFFu;

// NumPy's search with side "right" on the cumulative weights: the first index whose cumulative
// weight exceeds the target, clamped to the last index.
int64_t cumulativeSearchRight(const std::vector<double>& cumulative, double target) {
    size_t lo = 0;
    size_t hi = cumulative.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (target < cumulative[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // The target is below the total, but the clamp keeps the index valid even if rounding lifts it
    // to the last cumulative weight.
    return static_cast<int64_t>(std::min(lo, cumulative.size() - 1));
}

template <typename Weight>
Weight positiveWeight(Weight weight) {
    // max(p, 0) with NaN counted as 0.
    return weight > 0 ? weight : Weight{0};
}

uint32_t mtSecureSeed() {
    uint32_t seed = 0;
    platform::system::fillSecureRandom(&seed, sizeof(seed));
    return seed;
}

}  // namespace

MagpieMT19937::MagpieMT19937(uint32_t seed) {
    mt_[0] = seed;
    for (size_t i = 1; i < mtStateWords; ++i) {
        // Each word depends only on the previous word and its own index, so the whole state
        // follows from the seed alone.
        mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    // Starting at 624 makes the first draw regenerate the state before any word is read.
    mti_ = mtStateWords;
}

void MagpieMT19937::regenerate() {
    for (size_t k = 0; k < mtStateWords; ++k) {
        // The top bit of word k joined with the low 31 bits of the next word; the modulo wraps the
        // last word round to word 0.
        const uint32_t y = (mt_[k] & mtUpperMask) | (mt_[(k + 1) % mtStateWords] & mtLowerMask);
        mt_[k] = mt_[(k + mtShiftWords) % mtStateWords] ^ (y >> 1) ^ ((y & 1u) != 0 ? mtMatrixA : 0u);
    }
    mti_ = 0;
}

uint32_t MagpieMT19937::genrandInt32() {
    if (mti_ >= mtStateWords) regenerate();
    uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint64_t MagpieMT19937::next() {
    const uint64_t low = genrandInt32();
    const uint64_t high = genrandInt32();
    return high << 32 | low;
}

double MagpieMT19937::uniformDouble() {
    // 27 bits from the first output and 26 from the second give a 53-bit integer a * 2^26 + b;
    // scaled by 2^-53 it stays below 1, with all bits set giving 1 - 2^-53.
    const uint32_t a = genrandInt32() >> 5;
    const uint32_t b = genrandInt32() >> 6;
    return (a * 67108864.0 + b) * 0x1p-53;
}

int64_t MagpieMT19937::numpyChoice(std::span<const double> probs) {
    if (probs.empty()) throw MagpieError::inferenceFailed("sampler", "a weighted choice needs at least one weight");
    std::vector<double> cumulative(probs.size());
    double total = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        total += positiveWeight(probs[i]);
        cumulative[i] = total;
    }
    // Consumes no output, so later draws are not shifted.
    if (total <= 0) return static_cast<int64_t>(probs.size()) - 1;
    // The target is scaled by the total instead of the weights by its inverse.
    return cumulativeSearchRight(cumulative, uniformDouble() * total);
}

MagpieSamplerRng::MagpieSamplerRng(std::optional<uint64_t> seed)
    : mt_(seed ? static_cast<uint32_t>(*seed & 0xFFFFFFFFu) : mtSecureSeed()) {}

int64_t MagpieSamplerRng::numpyChoice(std::span<const float> probs) {
    // Unlike the double overload, empty weights give -1 instead of throwing.
    if (probs.empty()) return -1;
    std::vector<double> cumulative(probs.size());
    // The running sum is single precision; each cumulative entry is that float sum widened, so it
    // matches a float32 cumsum rather than a double one.
    float total = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        total += positiveWeight(probs[i]);
        cumulative[i] = total;
    }
    if (static_cast<double>(total) <= 0) return static_cast<int64_t>(probs.size()) - 1;
    return cumulativeSearchRight(cumulative, mt_.uniformDouble() * static_cast<double>(total));
}

}  // namespace tessaro
