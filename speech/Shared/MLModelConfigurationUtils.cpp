/*
 * Builds a model configuration with the given compute units and low-precision GPU accumulation;
 * every other field keeps its default.
 */
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

platform::ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

}  // namespace tessaro
