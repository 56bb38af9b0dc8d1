/*
 * Turns a DiarizerActivityType into a plain function pointer that maps a probability to an
 * activity value. Sigmoids pass the value through, while logits clamp it and take the log-odds.
 */
#include "speech/Diarizer/DiarizerActivityType.h"

#include <cmath>

namespace tessaro {

namespace {

float sigmoidActivity(float probability) { return probability; }

float logitActivity(float probability) {
    // The clamp keeps a certain 0 or 1 from giving an infinite logit.
    constexpr float smallest = 0.000001f;
    constexpr float largest = 0.999999f;
    float p = probability;
    if (p <= smallest) p = smallest;
    // The clamp bounds the result to about ±13.8. For example, p = 1 becomes 0.999999, giving
    // ln(999999) ≈ 13.8, and p = 0 gives about −13.8.
    if (p > largest) p = largest;
    return std::log(p / (1.0f - p));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    switch (type) {
        case DiarizerActivityType::sigmoids: return sigmoidActivity;
        case DiarizerActivityType::logits: return logitActivity;
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it falls back to
    // the identity.
    return sigmoidActivity;
}

}  // namespace tessaro
