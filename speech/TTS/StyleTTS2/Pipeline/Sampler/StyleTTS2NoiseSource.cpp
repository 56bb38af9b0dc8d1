/*
 * Draws Gaussian noise that repeats for a given seed. nextOutput advances the 64-bit state and
 * mixes it, nextUniform turns one output into a double in (0, 1), and nextGaussian uses two
 * uniforms for each value.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tessaro {

StyleTTS2NoiseSource::StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

uint64_t StyleTTS2NoiseSource::nextOutput() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double StyleTTS2NoiseSource::nextUniform() {
    // The top 53 bits scaled by 2^-53 fill a double's mantissa exactly, giving a value in [0, 1).
    const double u = static_cast<double>(nextOutput() >> 11) * 0x1.0p-53;
    // ln(0) would be infinite; the smallest normal double keeps the value finite.
    return u == 0.0 ? 2.2250738585072014e-308 : u;
}

float StyleTTS2NoiseSource::nextGaussian() {
    const double u1 = nextUniform();
    const double u2 = nextUniform();
    // u1 sets the radius and u2 the angle; the sine half of the Box-Muller pair is not used.
    const double r = std::sqrt(-2.0 * std::log(u1));
    return static_cast<float>(r * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int64_t count) {
    if (count < 0) throw std::invalid_argument("nextGaussianArray needs a count of at least 0");
    std::vector<float> values;
    values.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

}  // namespace tessaro
