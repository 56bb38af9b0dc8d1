/*
 * Forwards a single prediction to the model with the given options; when the caller passes none, a
 * default options value is used.
 */
#include "speech/Shared/MLModelExtensions.h"

namespace tessaro {

platform::ml::DictionaryFeatureProvider compatPrediction(const platform::ml::Model& model,
                                                         const platform::ml::FeatureProvider& input,
                                                         const platform::ml::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace tessaro
