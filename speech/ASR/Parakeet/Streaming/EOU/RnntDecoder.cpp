/*
 * Greedy transducer decoding: for each encoder frame, the decoder model takes the last token and
 * the h and c states, and the joint model combines the decoder's output with the frame's column to
 * yield one token id. A blank moves on to the next frame. Any other token is emitted and advances
 * the token and states, up to maxSymbolsPerStep per frame, and the end-of-utterance id stops
 * decoding at once. All changes are made on local copies and stored by commit only at the end.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/ml/FeatureProvider.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

MultiArray zeroRnntState() {
    MultiArray state({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MultiArrayDataType::float32);
    state.fill(0);
    return state;
}

// An absent or empty output throws missingOutput with the output's name.
MultiArray rnntOutputArray(const DictionaryFeatureProvider& output, const char* name) {
    const auto array = output.multiArray(name);
    if (!array || array->count() == 0) throw RnntDecoderError::missingOutput(name);
    return *array;
}

// Position (0, d, step) of every d of a [1, D, N] array, as a dense float [1, D, 1] array.
MultiArray rnntColumn(const MultiArray& source, int64_t step) {
    // Reads through value(), so the source's strides and element type do not matter; the source
    // must be three-dimensional and step must lie within its last dimension.
    const int64_t depth = source.shape()[1];
    MultiArray column({1, depth, 1}, MultiArrayDataType::float32);
    float* out = column.data<float>();
    for (int64_t d = 0; d < depth; ++d) out[d] = static_cast<float>(source.value({0, d, step}));
    return column;
}

// The joint's winning id; anything but a whole id of the vocabulary (blank included) is no token.
int32_t rnntTokenId(double value) {
    // NaN fails both comparisons; 3.5, -1 or 1027 also throw, while 1024 passes as the
    // end-of-utterance id.
    if (!(value >= 0 && value <= RnntDecoder::blankId) || value != std::floor(value)) {
        throw RnntDecoderError::missingOutput("token_id");
    }
    return static_cast<int32_t>(value);
}

MultiArray rnntScalarInt(std::vector<int64_t> shape, int32_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::int32);
    array.data<int32_t>()[0] = value;
    return array;
}

}  // namespace

RnntDecoder::RnntDecoder(platform::ml::Model decoderModel, platform::ml::Model jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      hState_(zeroRnntState()),
      cState_(zeroRnntState()) {}

void RnntDecoder::resetState() {
    hState_ = zeroRnntState();
    cState_ = zeroRnntState();
    lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                      int64_t skipFrames, std::optional<int64_t> validOutLen) {
    if (encoderOutput.shape().size() != 3 || encoderOutput.shape()[0] < 1) {
        throw ASRError::processingFailed("Missing encoder output");
    }
    const int64_t frameCount = encoderOutput.shape()[2];
    // With T = 5 and validOutLen 2, only frames 0 and 1 are decoded.
    const int64_t endFrame = validOutLen ? std::min(frameCount, *validOutLen) : frameCount;
    DecodeResult result;
    // With nothing to decode, the result is empty and the state is not touched.
    if (skipFrames >= endFrame) return result;

    // Work on copies so that a failure anywhere leaves the decoder as it was.
    MultiArray h = hState_;
    MultiArray c = cState_;
    int32_t lastToken = lastToken_;
    const auto commit = [&] {
        hState_ = h;
        cState_ = c;
        lastToken_ = lastToken;
    };

    // A negative skipFrames starts at frame 0.
    for (int64_t t = std::max<int64_t>(skipFrames, 0); t < endFrame; ++t) {
        const MultiArray frame = rnntColumn(encoderOutput, t);
        for (int step = 0; step < maxSymbolsPerStep; ++step) {
            const DictionaryFeatureProvider decoderOutput = decoderModel_.prediction(
                DictionaryFeatureProvider{{"targets", rnntScalarInt({1, 1}, lastToken)},
                                          {"target_length", rnntScalarInt({1}, 1)},
                                          {"h_in", h},
                                          {"c_in", c}});
            MultiArray decoderStep = rnntOutputArray(decoderOutput, "decoder");
            // When the decoder output spans several steps, only the last one is given to the
            // joint.
            if (decoderStep.shape().size() == 3 && decoderStep.shape()[2] >= 2) {
                decoderStep = rnntColumn(decoderStep, decoderStep.shape()[2] - 1);
            }
            const DictionaryFeatureProvider jointOutput = jointModel_.prediction(
                DictionaryFeatureProvider{{"encoder_step", frame}, {"decoder_step", decoderStep}});
            const int32_t token = rnntTokenId(rnntOutputArray(jointOutput, "token_id").value(0));
            // The rest of the chunk is dropped; h, c and the last token are committed as they
            // stood before this prediction.
            if (token == eouId) {
                commit();
                result.eouDetected = true;
                return result;
            }
            // A blank leaves the token and states unchanged, so the decoder's h_out and c_out are
            // not taken.
            if (token == blankId) break;
            MultiArray nextH = rnntOutputArray(decoderOutput, "h_out");
            MultiArray nextC = rnntOutputArray(decoderOutput, "c_out");
            result.tokenIds.push_back(token);
            lastToken = token;
            h = std::move(nextH);
            c = std::move(nextC);
        }
    }
    commit();
    return result;
}

}  // namespace tessaro
