#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointDecision.h"

namespace tessaro {

// Calls of a TDT model's prediction and joint networks. Every call replaces the output backings
// of the one shared predictionOptions just before predicting, so a value serves one call at a
// time. Failures are ASRError::processingFailed with the texts below; a prediction failure is the
// runtime's error, unchanged.
struct TdtModelInference {
    platform::ml::PredictionOptions predictionOptions;

    // One prediction-network step for `token`: writes it into targetArray (int32 [1, 1]; the
    // length array int32 [1] holds 1), feeds the state's arrays as "h_in"/"c_in" and has the
    // network write "h_out"/"c_out" back into those same arrays, then applies update(from:).
    // Returns the model output; its "decoder" is the caller's to take.
    platform::ml::DictionaryFeatureProvider runDecoder(int token, TdtDecoderState& state,
                                                       const platform::ml::Model& model,
                                                       const platform::ml::MultiArray& targetArray,
                                                       const platform::ml::MultiArray& targetLengthArray);

    // Copies the 640 values of a decoder projection, float32 [1, 640, 1] or [1, 1, 640], into the
    // joint's decoder-step layout float32 [1, 640, 1] honouring both strides. Without a
    // destination a new aligned zero-filled one is made. Returns the destination.
    static platform::ml::MultiArray normalizeDecoderProjection(
        const platform::ml::MultiArray& projection,
        const std::optional<platform::ml::MultiArray>& destination = std::nullopt);

    // One joint evaluation at frame timeIndex: copies the frame into the provider's encoder step
    // (at encoderDestPtr, encoderDestStride apart), predicts into the three scalar backings
    // (int32, float32, int32) and reads the decision; top-K outputs only when needsTopK.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                      const platform::ml::Model& model, float* encoderDestPtr,
                                      int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      const platform::ml::MultiArray& tokenIdBacking,
                                      const platform::ml::MultiArray& tokenProbBacking,
                                      const platform::ml::MultiArray& durationBacking, bool needsTopK);

    // The same evaluation without copying the frame: the provider's encoder step is a view made by
    // encoderFrames.frameArray, which is moved to frame timeIndex (with frameArray's checks).
    TdtJointDecision runJointOnFrame(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                     const platform::ml::Model& model, const ReusableJointInputProvider& inputProvider,
                                     const platform::ml::MultiArray& tokenIdBacking,
                                     const platform::ml::MultiArray& tokenProbBacking,
                                     const platform::ml::MultiArray& durationBacking, bool needsTopK);

    // Every element of an optional output in logical order; nothing when the output is absent or
    // not a multi-array; "Expected Int32 for <key>, got <type code>" (or Float32) for another
    // element type.
    static std::optional<std::vector<int>> extractInt32Array(const platform::ml::FeatureProvider& output,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::ml::FeatureProvider& output,
                                                                 const std::string& key);

private:
    // Predicts with the provider as it stands into the three backings and reads the decision.
    TdtJointDecision runJoint(const platform::ml::Model& model, const ReusableJointInputProvider& inputProvider,
                              const platform::ml::MultiArray& tokenIdBacking,
                              const platform::ml::MultiArray& tokenProbBacking,
                              const platform::ml::MultiArray& durationBacking, bool needsTopK);
};

}  // namespace tessaro
