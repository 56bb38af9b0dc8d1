#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"

// Tiny TDT prediction and joint networks for the synthetic backend, and encoder outputs that
// script what the joint chooses at each frame.
namespace tessaro::testing {

// One decision a scripted joint makes at a frame.
struct JointChoice {
    int token = 0;
    int durationBin = 0;
    float probability = 0.9f;
};

// What a scripted joint is told at each encoder frame: frame t's choices. The joint takes the
// first choice, or the one after the choice whose token the prediction network was last fed
// (cyclically), so a frame listing A then B names A first and B once A has been emitted. A frame
// without choices names the blank with duration bin 0.
using JointScript = std::vector<std::vector<JointChoice>>;

enum class EncoderLayout {
    hiddenMajor,  // [1, H, T]
    timeMajor,    // [1, T, H]
};

// The encoder output for a script, float32: element 0 of a frame is its index (so recorded joint
// inputs show the frame), element 1 the number of choices, then token, bin and probability of
// each. paddedRows gives the aligned layout with rows padded to 16 elements. hiddenSize must hold
// 2 + 3 × the most choices of any frame.
platform::ml::MultiArray makeScriptedEncoderOutput(const JointScript& script, int64_t hiddenSize,
                                                   EncoderLayout layout, bool paddedRows = false);

// The index a joint input's encoder step belongs to (element 0).
int encoderStepFrame(const platform::ml::MultiArray& encoderStep);

// Prediction network "tdt-decoder": "h_out" = "h_in" + 1 (so element 0 counts the steps since the
// state was zeroed), "c_out" = the token fed, "decoder" holds the token in element 0 and the step
// count in element 1. Outputs are written straight into their backings, also when those are the
// very arrays passed as "h_in" and "c_in".
struct SyntheticTdtDecoderOptions {
    int64_t layers = 2;
    bool timeMajorOutput = false;  // "decoder" as [1, 1, 640] instead of [1, 640, 1]
    // Failure injection and recording options of the synthetic backend ("dropOutputs", "record", ...).
    platform::foundation::Json extra = platform::foundation::Json::object();
};

// Joint network "tdt-joint" reading a JointScript from "encoder_step" and the last token fed from
// "decoder_step". Scalar outputs go straight into their backings (every element of a larger one).
struct SyntheticTdtJointOptions {
    int blankId = 8192;
    int64_t encoderHiddenSize = 16;
    // Top-K outputs: absent gives none; {"<token>": {"ids": [...], "logits": [...]}} per chosen
    // token, and [token] with logit 0 for any other.
    platform::foundation::Json topK;
    // Besides the backend's options: "topKIdsOnly", "topKLogitsOnly", "topKIdsAsFloat",
    // "topKLogitsShort" (one logit fewer than ids), all true/false.
    platform::foundation::Json extra = platform::foundation::Json::object();
};

// Writes the bundle into folder (named "Decoder.mlmodelc" / "JointDecision.mlmodelc") and loads it.
platform::ml::Model loadSyntheticTdtDecoder(const std::filesystem::path& folder,
                                            const SyntheticTdtDecoderOptions& options = {});
platform::ml::Model loadSyntheticTdtJoint(const std::filesystem::path& folder,
                                          const SyntheticTdtJointOptions& options = {});

}  // namespace tessaro::testing
