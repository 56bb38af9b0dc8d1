#pragma once

#include <vector>

namespace tessaro {

// The Karras noise schedule of the style diffusion sampler.
struct StyleTTS2DiffusionSchedule {
    StyleTTS2DiffusionSchedule() = delete;

    // numSteps + 1 values falling from sigmaMax to sigmaMin, then a trailing 0. Throws
    // std::invalid_argument for numSteps below 2, where the spacing is undefined.
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace tessaro
