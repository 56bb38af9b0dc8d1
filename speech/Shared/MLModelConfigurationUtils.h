#pragma once

#include "platform/ml/ModelConfiguration.h"

namespace tessaro {

// Defaults for loading the package's models.
class MLModelConfigurationUtils {
public:
    // Low-precision accumulation on the GPU allowed, the given compute units, nothing else set.
    static platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits);
};

}  // namespace tessaro
