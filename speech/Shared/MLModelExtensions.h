#pragma once

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"

namespace tessaro {

// One prediction of the model, as the package's callers make it; the runtime's error is passed
// on unchanged. Blocks the calling thread until the prediction is done.
platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& input,
                                                         const platform::ml::PredictionOptions& options = {});

}  // namespace tessaro
