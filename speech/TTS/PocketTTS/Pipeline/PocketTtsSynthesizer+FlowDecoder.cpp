/*
 * Turns one flow-LM transformer output into a latent. It draws Gaussian noise scaled by the square
 * root of the temperature, then integrates a velocity field from 0 to 1 in numSteps equal Euler
 * steps. Each step is one prediction of the flow decoder model, given the flattened transformer
 * output, the current latent and the step's start and end times. The noise takes two generator
 * draws per latent value, so one frame always advances the generator by 2 × latentDim draws.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <cmath>
#include <limits>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

using platform::ml::MultiArray;

constexpr int64_t kLatentDim = PocketTtsConstants::latentDim;
// 2π rounded toward zero in single precision (0x40C90FDA), one unit below the nearest float; the
// noise of a given seed depends on this exact value.
constexpr float kTwoPiRoundedDown = 6.2831850f;

MultiArray scalarArray(float value) { return pocket_tts::makeFloatArray({1, 1}, std::span(&value, 1)); }

}  // namespace

// With numSteps 4, dt is 0.25 and the model is asked for (s, t) = (0, 0.25), (0.25, 0.5), (0.5,
// 0.75), (0.75, 1). With 0 steps no prediction runs and the scaled noise is returned as it is.
std::vector<float> PocketTtsSynthesizer::flowDecode(const MultiArray& transformerOut, int64_t numSteps,
                                                    float temperature, const platform::ml::Model& model,
                                                    SeededRNG& rng) {
    if (numSteps < 0) {
        throw PocketTTSError::processingFailed("flow decoder step count " + std::to_string(numSteps) +
                                               " is negative");
    }
    // Written as a negation so that NaN is rejected as well.
    if (!(temperature >= 0)) {
        throw PocketTTSError::processingFailed("temperature " + platform::foundation::describe(temperature) +
                                               " is not zero or positive");
    }
    // At temperature 0 the noise is all zeros, so the latent depends only on the transformer
    // output.
    const float scale = std::sqrt(temperature);
    std::vector<float> latent(kLatentDim);
    for (auto& value : latent) {
        // Box-Muller; adding the smallest positive float only moves a draw of 0, so the log is finite.
        const float u1 = rng.nextUnitFloat() + std::numeric_limits<float>::denorm_min();
        const float u2 = rng.nextUnitFloat();
        value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(u2 * kTwoPiRoundedDown));
    }
    // Flattened once, outside the loop, since every step passes the same array.
    const MultiArray flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
    const float dt = 1.0f / static_cast<float>(numSteps);
    for (int64_t k = 0; k < numSteps; ++k) {
        const float s = dt * static_cast<float>(k);
        const float t = dt * static_cast<float>(k + 1);
        const auto velocity = runFlowDecoderStep(flat, latent, s, t, model);
        // Euler update: each value moves by velocity × dt.
        for (size_t i = 0; i < latent.size(); ++i) latent[i] += velocity[i] * dt;
    }
    return latent;
}

// The model's inputs are named transformer_out, latent, s and t; s and t go in as [1, 1] arrays.
std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const MultiArray& transformerOut,
                                                            std::span<const float> latent, float s, float t,
                                                            const platform::ml::Model& model) {
    const platform::ml::DictionaryFeatureProvider inputs{{"transformer_out", transformerOut},
                                                         {"latent", pocket_tts::makeFloatArray({1, kLatentDim}, latent)},
                                                         {"s", scalarArray(s)},
                                                         {"t", scalarArray(t)}};
    const auto outputs = model.prediction(inputs);
    // The velocity is the model's only output, whatever its name.
    const MultiArray* velocity = outputs.entries().empty() ? nullptr : outputs.entries().front().second.multiArrayPointer();
    if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    // Only the first latentDim floats are used, whatever the output's size.
    return pocket_tts::readLeadingFloats(*velocity, kLatentDim, "flow decoder velocity output");
}

// Copies the leading dim floats of any shape into a [1, dim] array.
MultiArray PocketTtsSynthesizer::reshapeToFlat(const MultiArray& array, int64_t dim) {
    return pocket_tts::makeFloatArray({1, dim}, pocket_tts::readLeadingFloats(array, dim, "flowlm_step transformer output"));
}

}  // namespace tessaro
