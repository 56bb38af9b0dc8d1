#pragma once

#include <map>
#include <string>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// Which processors a model may run on, with the original runtime's raw values. Recorded with a
// loaded model; every backend here runs on the CPU.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// The case's name as log lines show it ("cpuOnly", "cpuAndGPU", ...).
std::string computeUnitsName(ComputeUnits units);

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    bool operator==(const ModelConfiguration&) const = default;
};

// Options of one prediction.
struct PredictionOptions {
    // Caller arrays the model writes the named outputs into; each must match the output's
    // declared element type and shape. A backing may be an array also passed as an input.
    std::map<std::string, MultiArray> outputBackings;
};

}  // namespace platform::ml
