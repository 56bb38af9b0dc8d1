#pragma once

namespace tessaro {

// How a speaker probability becomes the activity value averaged over a segment's active frames.
enum class DiarizerActivityType {
    sigmoids,  // the probability itself
    logits,    // ln(p / (1 − p)) of the probability clamped to [0.000001, 0.999999]
};

using DiarizerActivityFunction = float (*)(float probability);

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

}  // namespace tessaro
