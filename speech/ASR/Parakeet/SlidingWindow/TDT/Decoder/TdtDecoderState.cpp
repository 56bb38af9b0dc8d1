/*
 * Allocates, clears and refreshes the prediction network's recurrent state. Two zeroed arrays of
 * shape [layers, 1, decoderHiddenSize] are made at construction. reset zeroes them in place, and
 * update swaps in the decoder's outputs.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

namespace {

platform::ml::MultiArray makeStateArray(int64_t decoderLayers) {
    return ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize},
                                              platform::ml::MultiArrayDataType::float32, true);
}

void replaceWithOutput(platform::ml::MultiArray& field, const platform::ml::FeatureProvider& output,
                       const std::string& name) {
    // A missing output, or one that is not a multi-array, leaves the field as it was. A decoder
    // output without "h_out" therefore keeps the previous hidden state rather than clearing it.
    if (auto array = output.multiArray(name)) field = std::move(*array);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int64_t decoderLayers)
    : hiddenState(makeStateArray(decoderLayers)), cellState(makeStateArray(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int64_t decoderLayers) { return TdtDecoderState(decoderLayers); }

void TdtDecoderState::reset() {
    // fill zeroes the existing arrays, so every copy of this state that shares them is zeroed too.
    hiddenState.fill(0.0);
    cellState.fill(0.0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& output) {
    replaceWithOutput(hiddenState, output, "h_out");
    replaceWithOutput(cellState, output, "c_out");
}

}  // namespace tessaro
