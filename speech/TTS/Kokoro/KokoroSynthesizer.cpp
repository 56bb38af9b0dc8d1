#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

#include <cstdint>
#include <limits>
#include <string>

#include "platform/ml/Model.h"

namespace tessaro {

namespace {

// Only the declared shape counts; a flexible input's ranges are not consulted.
int declaredLastDimension(const platform::ml::Model& model, const std::string& inputName, int fallback) {
    const platform::ml::FeatureDescription* input = model.modelDescription().input(inputName);
    if (input == nullptr || !input->multiArrayConstraint) return fallback;
    const std::vector<int64_t>& shape = input->multiArrayConstraint->shape;
    if (shape.size() < 2) return fallback;
    const int64_t last = shape.back();
    // The size later shapes model inputs, so one that no int holds is not taken either.
    if (last <= 0 || last > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(last);
}

}  // namespace

const AppLogger& KokoroSynthesizer::logger() {
    static const AppLogger instance("KokoroSynthesizer");
    return instance;
}

int KokoroSynthesizer::inferTokenLength(const platform::ml::Model& model) {
    return declaredLastDimension(model, "input_ids", 124);
}

int KokoroSynthesizer::refDim(const platform::ml::Model& model) { return declaredLastDimension(model, "ref_s", 256); }

}  // namespace tessaro
