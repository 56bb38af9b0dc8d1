/*
 * Gives each ComputeUnits case its log name, and falls back to the raw number for any value
 * outside the four cases.
 */
#include "platform/ml/ModelConfiguration.h"

namespace platform::ml {

std::string computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly:
            return "cpuOnly";
        case ComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case ComputeUnits::all:
            return "all";
        case ComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    // Reached only for a cast value such as 7, which gives "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

}  // namespace platform::ml
