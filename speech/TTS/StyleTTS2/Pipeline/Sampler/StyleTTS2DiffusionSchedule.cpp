/*
 * Builds the falling noise levels of the style sampler by interpolating linearly between sigmaMax
 * and sigmaMin in sigma^(1/rho) space.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.h"

#include <cmath>
#include <stdexcept>

namespace tessaro {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2) throw std::invalid_argument("karrasSigmas needs at least 2 steps");
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        // ramp runs from 0 to 1, so the first value is sigmaMax and the last before the appended 0
        // is sigmaMin; two steps give sigmaMax, sigmaMin, 0.
        const double ramp = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + ramp * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace tessaro
