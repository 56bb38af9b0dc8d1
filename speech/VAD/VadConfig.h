#pragma once

#include "platform/ml/ModelConfiguration.h"

namespace tessaro {

// The detector's configuration, fixed for the life of a VadManager.
struct VadConfig {
    // A chunk whose probability is at or above this counts as voice; also the speech onset of
    // segmentation and streaming unless a negative threshold is configured.
    float defaultThreshold = 0.85f;
    bool debugMode = false;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
};

}  // namespace tessaro
